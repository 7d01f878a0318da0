#pragma once

// A project directory for end-to-end tests: agent.md, an init.conf that names a scriptable model
// server of its own, the task files a test writes, and the real tidewell binary run in it.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "tests/support/model_server/model_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace tidewell::testing {

struct ScratchOptions {
  std::string agentMD;                        // the whole of agent.md
  std::string init = "CONTEXT_SIZE=32768\n";  // init.conf after its API_URL and MODEL lines
  ModelServerOptions server{};
  std::filesystem::path root{};  // created when missing; empty: a temporary directory
};

class ScratchProject {
 public:
  // Starts the model server with `script` (a script as in a script file), then writes agent.md
  // and init.conf (mode 0600).
  ScratchProject(const ordered_json& script, ScratchOptions opts) {
    if (opts.root.empty()) {
      dir_.emplace();
      root_ = dir_->path();
    } else {
      root_ = std::move(opts.root);
      std::filesystem::create_directories(root_);
    }
    Result<Script> parsed = ParseScript(script);
    if (!parsed.ok()) throw std::runtime_error(parsed.error().Message());
    server_ =
        std::move(ModelServer::Start(std::move(parsed).value(), std::move(opts.server)).value());
    Write("agent.md", opts.agentMD);
    WriteInit("API_URL=" + server_->BaseURL() + "\nMODEL=test-model\n" + opts.init);
  }
  ScratchProject(const ScratchProject&) = delete;
  ScratchProject& operator=(const ScratchProject&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path Path(const std::string& rel) const { return root_ / rel; }
  // Writes a file below the project (creating parents) and returns its path.
  std::filesystem::path Write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }
  void WriteInit(const std::string& text) const { chmod(Write("init.conf", text).c_str(), 0600); }
  std::string Read(const std::string& rel) const { return ReadFile(Path(rel)); }
  std::string Log() const { return Read("agent.log"); }
  json State() const { return json::parse(Read("contexto.mem")); }
  ModelServer& server() { return *server_; }
  const ModelServer& server() const { return *server_; }
  // The body of the n-th chat request (1-based), its messages, and the content of its last
  // message (the tool results, after a call).
  ordered_json Request(size_t n) const { return server_->ChatRequests().at(n - 1).Json(); }
  ordered_json Messages(size_t n) const { return Request(n)["messages"]; }
  std::string LastMessage(size_t n) const {
    return Messages(n).back()["content"].get<std::string>();
  }

  // The command line of tidewell with `args`.
  std::vector<std::string> Argv(std::vector<std::string> args = {}) const {
    args.insert(args.begin(), (BuildDir() / "tidewell").string());
    return args;
  }
  // tidewell run in the project to its end, `input` on its standard input.
  ProgramResult Run(std::vector<std::string> args = {}, const std::string& input = "") const {
    return RunProgram(Argv(std::move(args)), {.cwd = root_, .input = input});
  }
  std::unique_ptr<StartedProgram> Start(std::vector<std::string> args = {},
                                        const std::string& input = "") const {
    return std::make_unique<StartedProgram>(Argv(std::move(args)),
                                            ProgramOptions{.cwd = root_, .input = input});
  }

 private:
  std::optional<TempDir> dir_;
  std::filesystem::path root_;
  std::unique_ptr<ModelServer> server_;
};

}  // namespace tidewell::testing
