#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/field.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timeutil.h"

namespace tidewell::audit {
class Logger;
}
namespace tidewell::fsutil {
class ProjectDir;
}
namespace tidewell::memory {
class Store;
}
namespace tidewell::policy {
class Guard;
class Policy;
}  // namespace tidewell::policy

namespace tidewell::sandbox {
class Sandbox;
}

namespace tidewell::tools {

class EscalationProbe;  // the privilege hint's probe of sudo and doas
class HTTPClient;       // the web tools' shared client
class SecretStore;      // the session secrets

// Asks the operator for a secret: shows the prompt text, returns the typed value or a failure
// (for example an interrupt). Absent in task mode.
using SecretPrompter =
    std::function<tidewell::Result<std::string>(const Context& ctx, std::string_view prompt)>;

// The environment shared by all tools: one per agent, built at start-up, read-only afterwards.
// The pointed-to objects outlive the registry; those marked "may be absent" may be null.
struct Env {
  const policy::Guard* guard = nullptr;       // admits or denies paths, commands and capabilities
  const policy::Policy* policy = nullptr;     // the effective policy
  audit::Logger* log = nullptr;               // debug lines, audit records, secret redaction
  std::string root;                           // PROJECT_ROOT, absolute
  bool dryRun = false;                        // tools that change anything describe it instead
  memory::Store* memory = nullptr;            // memoria.md
  HTTPClient* http = nullptr;                 // shared client for web tools; may be absent
  std::string userAgent;                      // User-Agent for web requests
  std::string searchURL;                      // web search endpoint
  SecretStore* secrets = nullptr;             // session secrets
  SecretPrompter prompt;                      // may be absent (task mode)
  std::string nvdBase;                        // base address of the CVE service
  std::string debianBase;                     // base address of the security tracker
  std::function<timeutil::TimePoint()> now;   // clock; may be absent (the system clock)
  EscalationProbe* escalation = nullptr;      // may be absent (probed afresh on each hint)
  const sandbox::Sandbox* sandbox = nullptr;  // confines guarded commands; may be absent
  // PROJECT_ROOT held open: the files the tools keep under .agent/ are made through it, never
  // through a link. May be absent (tests): those files are then made by path.
  const fsutil::ProjectDir* projectDir = nullptr;
};

// The current time from env.now, or the system clock when it is absent.
timeutil::TimePoint now(const Env& env);

// The outcome of one tool call. A default ToolResult is the zero result: empty texts, ok and denied
// false, empty lists, exit code 0.
struct ToolResult {
  std::string output;                     // what the model receives
  bool ok = false;                        // the tool did what was asked
  bool denied = false;                    // the policy refused the call
  std::string summary;                    // one line for the journal and the audit record
  std::vector<std::string> filesChanged;  // paths the call changed
  std::vector<std::string> backups;       // backup files made by the call
  int exitCode = 0;                       // exit status of the command; -1 for failures, dry runs
  std::vector<tidewell::audit::Field> audit;  // extra fields of the call's audit record, in order
  std::string diff;                           // unified diff of the change, if any
};

// One tool the model can call. Implementations are stateless; Run reports every failure inside
// the ToolResult (the registry still catches anything that escapes).
class Tool {
 public:
  virtual ~Tool() = default;
  // One paragraph shown to the model.
  virtual std::string Description() const = 0;
  // The key by which the model calls the tool.
  virtual std::string Name() const = 0;
  // Executes the tool with the raw JSON argument bytes. Blocks for as long as the tool works;
  // ends early when ctx ends.
  virtual ToolResult Run(const Context& ctx, const Env& env, std::string_view args) const = 0;
  // The JSON schema of the arguments, made with the schema builders of tool_internal.h.
  virtual json Schema() const = 0;
};

}  // namespace tidewell::tools
