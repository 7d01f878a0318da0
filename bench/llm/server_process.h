#pragma once

// What the llm benchmarks share: the model server as a child process and a scratch directory.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/json.h"

extern char** environ;

namespace tidewell::llm {

// tidewell-model-server as a child process (so that only the client's memory and time are
// measured), serving the script.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& dir, const ordered_json& script) {
    std::filesystem::path scriptPath = dir / "script.json";
    std::ofstream(scriptPath) << EncodeJSON(script);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = TIDEWELL_MODEL_SERVER;
    std::string scriptArg = scriptPath.string();
    char* argv[] = {program.data(), const_cast<char*>("--script"), scriptArg.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[128] = {};
    if (std::fgets(line, sizeof line, in) == nullptr)
      throw std::runtime_error("server printed nothing");
    std::fclose(in);
    std::string text = line;
    port_ = std::stoi(text.substr(text.rfind(':') + 1));
  }
  ~ServerProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A new scratch directory under the system's temporary directory.
inline std::filesystem::path benchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tidewell-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace tidewell::llm
