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
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path("build");
}

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::filesystem::path cwd;          // empty: the test's own
  std::vector<std::string> extraEnv;  // NAME=value added to the environment
  std::string input;                  // standard input (closed after it is written)
};

// Runs a program to its end and collects both output streams.
inline ProgramResult RunProgram(const std::vector<std::string>& argv,
                                const ProgramOptions& opts = {}) {
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    for (const std::string& kv : opts.extraEnv) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(in[0]);
  signal(SIGPIPE, SIG_IGN);
  if (!opts.input.empty()) {
    ssize_t ignored = write(in[1], opts.input.data(), opts.input.size());
    (void)ignored;
  }
  close(in[1]);
  ProgramResult r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
        continue;
      }
      close(fds[k].fd);
      fds[k].fd = -1;
      --open;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace tidewell::testing
