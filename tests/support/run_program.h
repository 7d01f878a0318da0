#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tidewell::testing {

// The build directory of the running tests (CTest passes it; falls back to ./build).
inline std::filesystem::path BuildDir() {
  const char* dir = std::getenv("TIDEWELL_BUILD_DIR");
  return std::filesystem::absolute(dir != nullptr ? std::filesystem::path(dir) : "build");
}

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::filesystem::path cwd{};          // empty: the test's own
  std::vector<std::string> extraEnv{};  // NAME=value added to the environment
  std::string input{};                  // standard input (closed after it is written)
};

// A program started in its own process group, with its output streams collected until Wait.
class StartedProgram {
 public:
  StartedProgram(const std::vector<std::string>& argv, const ProgramOptions& opts) {
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) exec(argv, opts, in[0], out[1], err[1]);
    close(out[1]);
    close(err[1]);
    close(in[0]);
    out_ = out[0];
    err_ = err[0];
    signal(SIGPIPE, SIG_IGN);
    if (!opts.input.empty()) {
      ssize_t ignored = write(in[1], opts.input.data(), opts.input.size());
      (void)ignored;
    }
    close(in[1]);
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) const { kill(pid_, sig); }

  // Reads standard error until it contains `needle` (true) or the stream ends (false). What was
  // read is kept for Wait's result.
  bool WaitForStderr(const std::string& needle) { return pumpUntil(&r_.err, needle); }
  bool WaitForStdout(const std::string& needle) { return pumpUntil(&r_.out, needle); }

  // Collects the rest of both streams and reaps the program.
  ProgramResult Wait() {
    pumpUntil(nullptr, "");
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    r_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r_;
  }

 private:
  [[noreturn]] static void exec(const std::vector<std::string>& argv, const ProgramOptions& opts,
                                int in, int out, int err) {
    setpgid(0, 0);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    for (const std::string& kv : opts.extraEnv) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }

  // Reads both streams until `sink` holds `needle` (sink null: until both end).
  bool pumpUntil(const std::string* sink, const std::string& needle) {
    std::string* sinks[2] = {&r_.out, &r_.err};
    int* fds[2] = {&out_, &err_};
    while (out_ >= 0 || err_ >= 0) {
      if (sink != nullptr && sink->find(needle) != std::string::npos) return true;
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      for (int k = 0; k < 2; ++k) {
        if (*fds[k] < 0 || p[k].revents == 0) continue;
        char buf[65536];
        ssize_t n = read(*fds[k], buf, sizeof buf);
        if (n > 0) {
          sinks[k]->append(buf, static_cast<size_t>(n));
          continue;
        }
        close(*fds[k]);
        *fds[k] = -1;
      }
    }
    return sink != nullptr && sink->find(needle) != std::string::npos;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool waited_ = false;
  ProgramResult r_;
};

// Runs a program to its end and collects both output streams.
inline ProgramResult RunProgram(const std::vector<std::string>& argv,
                                const ProgramOptions& opts = {}) {
  StartedProgram p(argv, opts);
  return p.Wait();
}

}  // namespace tidewell::testing
