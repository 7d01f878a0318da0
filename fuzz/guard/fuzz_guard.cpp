// Feeds arbitrary scripts to the Guard's script check on a fixed project root and checks what
// it promises: no crash, every refusal a well-formed denial, and nothing that guarded mode with
// no capabilities admits is refused by unrestricted mode with every capability (the stricter
// policy never allows more).

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "policy/guard.h"
#include "policy/policy.h"

using tidewell::fuzz::Require;

namespace {

namespace fs = std::filesystem;
using tidewell::policy::Guard;

std::unique_ptr<Guard> guarded;
std::unique_ptr<Guard> everything;
std::string root;

std::unique_ptr<Guard> guardFor(const std::string& policyBlock) {
  tidewell::Result<tidewell::policy::Policy> p =
      tidewell::policy::Parse("```policy\n" + policyBlock + "```\n");
  Require(p.ok());
  tidewell::Result<Guard> g = tidewell::policy::NewGuard(*p, root, "agent.md");
  Require(g.ok());
  return std::make_unique<Guard>(std::move(g).value());
}

void makeRoot() {
  char tmpl[] = "/tmp/fuzz-guard-XXXXXX";
  Require(mkdtemp(tmpl) != nullptr);
  root = fs::canonical(tmpl).string();
  for (const char* f :
       {"agent.md", "init.conf", "notes.txt", "task.md", "sub/a.txt", "tools/t.sh"}) {
    fs::path p = fs::path(root) / f;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x\n";
  }
  std::error_code ec;
  fs::create_symlink("/etc", fs::path(root) / "etc-link", ec);
  fs::create_symlink(fs::path(root) / "missing/target", fs::path(root) / "dangling", ec);
}

void checkVerdict(const tidewell::policy::Verdict& v) {
  if (v.allowed()) return;
  const tidewell::Error& e = v.status.error();
  const tidewell::policy::DeniedError* d = e.Find<tidewell::policy::DeniedError>();
  Require(d != nullptr);
  Require(e.Message() == "denied by policy: " + d->reason);
  Require(!d->reason.empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeRoot();
  guarded = guardFor("");
  everything = guardFor(
      "EXECUTION_MODE=unrestricted\nALLOW_NETWORK=true\nALLOW_WEB_RESEARCH=true\n"
      "ALLOW_DOWNLOADS=true\nALLOW_PACKAGE_INSTALL=true\nALLOW_SERVICE_RESTART=true\n"
      "ALLOW_OUTSIDE_PROJECT_READ=true\nALLOW_OUTSIDE_PROJECT_WRITE=true\nALLOW_DELETE=true\n"
      "ALLOW_REBOOT=true\nALLOW_SELF_TOOL_CREATION=true\n");
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view script(reinterpret_cast<const char*>(data), size);
  tidewell::policy::Verdict strict = guarded->CheckScript(script, root);
  tidewell::policy::Verdict loose = everything->CheckScript(script, root + "/sub");
  checkVerdict(strict);
  checkVerdict(loose);
  Require(strict.classification.program == "shell");
  // Commands are classified as the check reaches them: all of them when the script is admitted.
  size_t listed = strict.classification.script->commands.size();
  Require(strict.classification.nested.size() <= listed);
  Require(!strict.allowed() || strict.classification.nested.size() == listed);
  tidewell::policy::Verdict looseSameDir = everything->CheckScript(script, root);
  checkVerdict(looseSameDir);
  Require(!strict.allowed() || looseSameDir.allowed());
  return 0;
}
