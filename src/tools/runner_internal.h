#pragma once

// The command runner's pieces shared inside this component: the bounded output capture, the
// texts the model reads, retries of passing failures and the privilege hint.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit/replacer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "tools/runner.h"
#include "tools/tool.h"

namespace re2 {
class RE2;
}
namespace tidewell::policy {
struct Classification;
}
namespace tidewell::sandbox {
class Confinement;
}

namespace tidewell::tools {

inline constexpr size_t inlineLimit = 16384;        // output up to this is returned whole
inline constexpr size_t headKeep = 8192;            // head kept once a spill file exists
inline constexpr size_t tailKeep = 4096;            // tail kept in memory
inline constexpr int64_t maxSpillSize = 268435456;  // most bytes written to one spill file
inline constexpr std::chrono::seconds maxCommandTimeout{7200};  // largest limit a call may ask
inline constexpr size_t spillGather = 65536;  // redacted spill output is written in pieces this big

// Captures one output stream of one run in bounded memory: the head, a ring of the last
// tailKeep bytes, and (past inlineLimit) the full text in a spill file under dir, up to
// maxSpillSize bytes of file. The spill file never holds a registered secret: with secrets, the
// stream goes to the file through a StreamRedactor, which masks a secret wherever the chunks
// split it and holds back fewer bytes than the longest secret. Head and tail keep the stream as
// it came (the registry redacts the text the model reads), except that a head or tail whose cut
// falls inside a secret is shortened so that no piece of the secret shows. Fed by a single
// writer; never fails (a spill file that cannot be created or written is reported by Text).
class SpillWriter : private audit::RedactSink {
 public:
  // prefix is "stdout" or "stderr"; an empty dir means long output is not saved. secrets (null:
  // none registered) are masked in the spill file.
  SpillWriter(std::string dir, std::string prefix,
              std::shared_ptr<const audit::Replacer> secrets = nullptr);
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;
  ~SpillWriter() override { Close(); }

  // Takes the next chunk of the stream.
  void Write(std::string_view chunk);
  // The stream as the model sees it: whole when short, else head, omission line and tail. The
  // omission line tells how much of the stream the spill file holds once Close has run.
  std::string Text() const;
  // The spill file's path, when one was created.
  std::optional<std::string> Path() const;
  // Writes the bytes the redactor still holds back to the spill file and closes it (also done
  // by the destructor).
  void Close();

 private:
  void openFile();
  void spill(std::string_view chunk);
  void writeThrough(std::string_view bytes);
  void Plain(std::string_view bytes) override;
  void Masked(std::string_view mask, size_t secretBytes) override;
  size_t room() const;
  void gather(std::string_view bytes, size_t streamBytes);
  void flushGathered();
  void commit(std::string_view bytes, size_t streamBytes);
  size_t writeFile(std::string_view bytes);
  void keepTail(std::string_view chunk);
  void keepAfterHead(std::string_view bytes, size_t offset, size_t headEnd);
  size_t headShown() const;
  size_t tailSkipped(size_t tailBytes) const;
  std::string tailText() const;
  std::string savedText() const;

  std::string dir_;
  std::string prefix_;
  // Only while secrets are registered: the spill file's redactor, the bytes just after the head
  // and a ring of the last bytes longer than the tail, to see secrets split by their cuts.
  std::shared_ptr<const audit::Replacer> secrets_;
  std::optional<audit::StreamRedactor> redactor_;
  std::string afterHead_;
  std::string edge_;
  size_t edgeN_ = 0;
  size_t edgeAt_ = 0;
  std::string head_;
  std::array<char, tailKeep> tail_{};
  size_t tailN_ = 0;
  size_t tailAt_ = 0;
  int64_t total_ = 0;
  UniqueFd file_;
  std::string path_;              // of the spill file, once created
  std::optional<Error> fileErr_;  // why the spill file could not be created or written
  bool fileDone_ = false;         // full or a write failed: the file takes no more bytes
  bool fileBroken_ = false;       // a write failed
  int64_t fileBytes_ = 0;         // bytes in the spill file
  int64_t savedBytes_ = 0;        // bytes of the stream the spill file holds (secrets masked)
  bool masked_ = false;           // the spill file holds a mask in place of a secret
  std::string gathered_;          // redacted bytes not yet written (at most spillGather)
  size_t gatheredStream_ = 0;     // bytes of the stream that gathered_ stands for
};

// The output text of a run: the header, exit code, duration, time-out or failure line, then
// both streams.
std::string format(const CommandResult& r, std::string_view header);

// The tool result of a run shown as display (the command line) in cwd.
ToolResult commandResult(std::string_view display, std::string_view cwd, const CommandResult& r);

// One passing failure worth retrying: its pattern, what it means and the waits between runs.
struct TransientRule {
  const re2::RE2* re;
  std::string_view what;
  std::vector<std::chrono::milliseconds> backoff;
};

// The retry table: package-manager lock, temporary DNS failure.
std::span<const TransientRule> transientRules();

// Runs spec with RunCommand, repeating it after the waits of the first matching rule of
// transientRules while its output shows a passing failure, and returns the tool result of the
// last run with the retry notes and, when permission was denied, the privilege hint. Blocks;
// the waits end early when ctx ends.
ToolResult runWithRetry(const Context& ctx, const Env& env, std::string_view display,
                        std::string_view cwd, const CommandSpec& spec);
// runWithRetry with an explicit rule table (tests use short waits).
ToolResult runWithRules(const Context& ctx, const Env& env, std::string_view display,
                        std::string_view cwd, const CommandSpec& spec,
                        std::span<const TransientRule> rules);

// True when the text says permission was denied.
bool permissionDenied(std::string_view text);

// The privilege hint appended to a failed run whose output says permission was denied. For a
// non-root agent it names the escalation programs of env's probe (probing on first use, within
// ctx: see EscalationProbe::Items).
std::string escalationHint(const Context& ctx, const Env& env);
// The hint text for these ids and escalation items (empty items: "none available").
std::string escalationText(unsigned uid, unsigned euid, const std::vector<std::string>& items);

// The display form of an argument vector: arguments that are empty or hold shell
// metacharacters are single-quoted, all joined by spaces.
std::string quoteArgv(const std::vector<std::string>& argv);

// The time limit of a tool call: seconds (at most maxCommandTimeout) when positive, else the
// policy's default command timeout.
std::chrono::nanoseconds resolveTimeout(const Env& env, int64_t seconds);

// root/.agent/tmp, where spill files go.
std::string tmpDir(std::string_view root);

// The environment of every program the runner starts: the agent's own, then the fixed entries
// (one UTF-8 locale, pagers that do not page, no colours), then extra, then the run's own
// identifier (idEntry, which nothing overrides); the last entry of a name wins. The result is the
// program's envp: it points into environ, the fixed literals, extra and idEntry, which must
// outlive its use, so no entry is copied.
std::vector<char*> commandEnv(const std::vector<std::string>& extra, const std::string& idEntry);

// The kernel confinement of a command of the exec or shell tool that the Guard admitted with
// classification c (null: the analysis is switched off for a test, so the policy's capabilities
// decide), from env's sandbox; null when the command runs unconfined (no sandbox, a mode other
// than guarded, or a capability that reaches the whole machine). Creates the runner's temporary
// directory, which a confined command gets as TMPDIR. Does file-system look-ups.
tidewell::Result<std::shared_ptr<const sandbox::Confinement>> confinementFor(
    const Env& env, const policy::Classification* c);

// The confinement for spec, and TMPDIR in its environment when there is one. In guarded mode
// the program's PATH also loses the entries that lead into PROJECT_ROOT (guardedSearchPath).
tidewell::Result<void> confine(const Env& env, const policy::Classification* c, CommandSpec& spec);

// "PATH=" and the agent's PATH without its empty and relative entries and those inside root
// (where the model may put a program under a system program's name); nullopt when PATH has
// none of them. Resolves each entry once per root. Thread-safe.
std::optional<std::string> guardedSearchPath(const std::string& root);

// True when the classification's script, or that of a command nested in it, has a redirection
// that writes a file (not a descriptor duplication, /dev/null, /dev/stdout, /dev/stderr or
// /dev/fd/N). Dry-run does not run such a command although its programs are read-only.
bool writesThroughRedirect(const policy::Classification& c);

// The path of the executable that a bare name runs (searched along PATH), or nullopt.
std::optional<std::string> lookPath(std::string_view name);

}  // namespace tidewell::tools
