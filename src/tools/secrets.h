#pragma once

// Session secrets: values the operator typed for this run, kept only in memory. The model sees
// only placeholders "{{secret:<name>}}"; tools put the values in at the last moment, in program
// arguments and file contents by plain replacement (Expand) and in shell scripts through
// TIDEWELL_SECRET_<name> environment variables (ShellEnv), so a value never appears in a
// script's text. Every value is registered with the audit log's redactor when it is stored.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"

namespace tidewell::audit {
class Logger;
}

namespace tidewell::tools {

// Prefix of the environment variable that carries a secret into a shell script.
inline constexpr std::string_view secretEnvPrefix = "TIDEWELL_SECRET_";
// Most characters of a secret name.
inline constexpr size_t maxSecretName = 40;

// "{{secret:<name>}}".
std::string Placeholder(std::string_view name);

// True when name is 1 to 40 characters of A-Z, a-z, 0-9 and "_".
bool ValidSecretName(std::string_view name);

// A script rewritten for the shell: the text to run and the NAME=value entries to add to the
// shell's environment (one per secret, in order of first use).
struct ShellScriptEnv {
  std::string script;
  std::vector<std::string> env;
};

// The secrets of one run. Nothing in it is ever persisted. Every operation takes the store's one
// lock for its whole duration, so any thread may store a secret while another expands text.
class SecretStore {
 public:
  // An empty store that registers every value it stores with log's redactor (with the value's
  // placeholder as its replacement). log may be null (no redaction; tests only) and must
  // otherwise outlive the store.
  explicit SecretStore(audit::Logger* log);
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // Stores or replaces the value of name and registers it with the redactor (the redactor
  // ignores values shorter than 4 bytes; an earlier value stays registered). Fails, storing
  // nothing, when name is not a valid secret name. Does not block beyond the lock.
  tidewell::Result<void> Set(std::string_view name, std::string_view value);
  // Whether a value is stored under name.
  bool Has(std::string_view name) const;
  // The stored names in ascending byte order.
  std::vector<std::string> Names() const;

  // The text with every placeholder replaced by its value. Fails with "unknown secret(s) <names>;
  // ask the operator with ask_secret first" naming each unknown placeholder once per occurrence.
  tidewell::Result<std::string> Expand(std::string_view text) const;
  // The script with every placeholder replaced by a reference to its environment variable,
  // quoted for where it stands so that it expands exactly once and stays one word, and the
  // environment entries carrying the values. Fails with the unknown-secret message, or when a
  // placeholder stands in the body of a quoted here-document (where the shell expands nothing).
  tidewell::Result<ShellScriptEnv> ShellEnv(std::string_view script) const;

 private:
  audit::Logger* log_;
  mutable Guarded<std::map<std::string, std::string, std::less<>>> values_;
};

// Expand of store, or text unchanged when store is null and text holds no placeholder (a
// placeholder without a store is unknown).
tidewell::Result<std::string> Expand(const SecretStore* store, std::string_view text);
// ShellEnv of store; without a store, the script unchanged with no entries unless it holds a
// placeholder (then unknown).
tidewell::Result<ShellScriptEnv> ShellEnv(const SecretStore* store, std::string_view script);

}  // namespace tidewell::tools
