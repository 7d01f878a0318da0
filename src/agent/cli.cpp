// The interactive session: the banner, the prompt loop, requests that an interrupt cancels, the
// slash commands, the history file and the secret prompter.

#include "agent/cli.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <ostream>
#include <span>
#include <vector>

#include "agent/agent_internal.h"
#include "agent/compaction.h"
#include "agent/console.h"
#include "audit/logger.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "ctxmgr/compressor.h"
#include "ctxmgr/manager.h"
#include "memory/memoria.h"
#include "term/term.h"
#include "tools/registry.h"
#include "tools/secrets.h"

namespace tidewell::agent {

// --- line reader ---------------------------------------------------------------------------

LineReader::LineReader(int fd) : fd_(fd), stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Started in the body, once stopFd_ exists, because readLoop polls it from its first pass. The
  // thread works on this object through its pointer, so the reader must stay at one address.
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

// The reader thread can be blocked in two places: in poll, which the eventfd ends, and in put's
// wait for a taker, which the notification ends. The stop is requested before both wake-ups, so
// whichever one arrives finds it set.
LineReader::~LineReader() {
  thread_.request_stop();
  uint64_t one = 1;
  std::ignore = write(stopFd_.get(), &one, sizeof one);  // an eventfd write cannot fail here
  {
    // Without the lock the notification could fall between put's check of its condition and its
    // sleep; it would be lost and the join below would hang.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // Once this returns nothing reads fd_ any more, so the owner may close the descriptor after the
  // reader is gone.
  thread_.join();
}

// Serves both kinds of waiter: Take sleeps on cv_, the prompt waits on its context, which the
// waker cancels. As mu_ is held and not recursive, a waker that called Take, Ready or SetWaker
// would deadlock.
void LineReader::wake() {
  cv_.notify_all();
  if (waker_) waker_();
}

void LineReader::run(std::stop_token st) {
  Result<void> r = readLoop(st);
  std::lock_guard lock(mu_);
  // A cancelled loop means the destructor is stopping the thread, which is not a read failure. The
  // error is stored under the same lock as closed_, so Take never sees the end without its cause.
  if (!r.ok() && !r.error().Is(ErrorKind::Cancelled)) readErr_ = r.error();
  closed_ = true;
  wake();
}

// The slot is empty on entry: the previous call returned either because Take emptied it or because
// of a stop, after which readLoop calls no more.
bool LineReader::put(std::string line, std::stop_token st) {
  std::unique_lock lock(mu_);
  pending_ = std::move(line);
  wake();
  // Unbuffered: the next line is read only once this one was taken.
  cv_.wait(lock, [&] { return !pending_ || st.stop_requested(); });
  return !st.stop_requested();
}

namespace {

Error lineTooLong() { return Error::Msg(fmt::format("line longer than {} bytes", maxLineBytes)); }

// The line without the carriage return of a "\r\n" ending.
std::string withoutCR(std::string_view line) {
  // Only one is removed: "a\r\r\n" gives "a\r".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

// Each pass hands over the complete lines in buf, drops them, then waits for more bytes. End of
// input returns success, a stop returns Cancelled, and an oversized line or a failed system call
// returns its error.
Result<void> LineReader::readLoop(std::stop_token st) {
  std::string buf;
  buf.reserve(lineBufferStart);
  size_t scanned = 0;  // bytes of buf known to hold no line break
  std::vector<char> chunk(lineBufferStart);
  while (true) {
    size_t start = 0;
    // With "one\r\ntwo" in buf the break is at 4, the line is "one" and start becomes 5. No
    // further break is found, the erase leaves "two" and scanned becomes 3, so the next search
    // looks only at new bytes.
    for (size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos; scanned = start) {
      std::string line = withoutCR(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
      // Measured after the carriage return is gone, so the limit is on the text itself. Lines
      // before this one were already handed over; everything behind it is dropped.
      if (line.size() > maxLineBytes) return lineTooLong();
      if (!put(std::move(line), st)) return Error::Cancelled();
    }
    // One erase for all lines of the pass, so the remaining bytes are moved once and not once per
    // line.
    buf.erase(0, start);
    scanned = buf.size();
    // Room for the longest line and the "\r" that may precede its line break.
    if (buf.size() > maxLineBytes + 1 || (buf.size() == maxLineBytes + 1 && buf.back() != '\r')) {
      // The buffer now holds only an unfinished line. With 1048577 bytes it may still be valid if
      // the last one is "\r", since a "\n" can follow; one byte more cannot fit. Checking here
      // keeps input without line breaks from growing the buffer without bound.
      return lineTooLong();
    }
    // Waiting on both descriptors lets the destructor end a wait for input that may never come; a
    // plain blocking read would not notice the stop.
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "poll");
    }
    // A stop wins over input that is ready at the same moment, so no further read is started
    // during destruction.
    if (st.stop_requested() || p[1].revents != 0) return Error::Cancelled();
    ssize_t n = read(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      // Neither is an end of input: the call was interrupted, or a non-blocking descriptor had
      // nothing after all. The loop goes back to poll.
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::FromErrno(errno, "read");
    }
    if (n == 0) break;
    buf.append(chunk.data(), static_cast<size_t>(n));
  }
  // What is left at the end of input is a last line without its break. An empty rest, or a lone
  // "\r", is not reported as a line.
  std::string last = withoutCR(buf);
  if (last.size() > maxLineBytes) return lineTooLong();
  if (!last.empty() && !put(std::move(last), st)) return Error::Cancelled();
  return {};
}

std::optional<LineReader::Event> LineReader::Take(const Context& ctx) {
  // Ends the wait below when ctx ends. It locks mu_ so that the notification cannot slip in
  // between the condition's check and the sleep, and it is registered before this function takes
  // mu_, so a callback that runs at once does not block on it.
  Context::Registration wakeOnDone = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ || closed_ || ctx.Done(); });
  // Tested first, so a line that is ready is delivered even when ctx has ended or the input is
  // closed.
  if (pending_) {
    // Emptying the slot is what put waits for; the notification after it lets the reader thread go
    // on to the next line.
    Event e{.line = std::exchange(pending_, std::nullopt), .readErr = std::nullopt};
    cv_.notify_all();
    return e;
  }
  // closed_ is never reset, so every later call returns the same end event again.
  if (closed_) return Event{.line = std::nullopt, .readErr = readErr_};
  return std::nullopt;
}

bool LineReader::Ready() {
  std::lock_guard lock(mu_);
  return pending_ || closed_;
}

void LineReader::SetWaker(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  waker_ = std::move(fn);
  // A line may have arrived before the waker was set, and its wake-up is not repeated. Without
  // this call the prompt would sleep although input is waiting. The waker runs with mu_ held here
  // too.
  if (waker_ && (pending_ || closed_)) waker_();
}

// --- texts ---------------------------------------------------------------------------------

std::string truncate(std::string_view s, size_t n) {
  // Trimming comes first, so breaks at either end vanish and do not turn into spaces.
  std::string t = text::ReplaceAll(text::TrimSpace(s), "\n", " ");
  if (text::RuneCount(t) <= n) return t;
  // Counts characters, not bytes, so a multi-byte letter is never split: "héllo wörld" cut to 5
  // gives "héllo...". The dots come on top of n.
  return std::string(text::FirstRunes(t, n)) + "...";
}

namespace {

// The length of the escape sequence at s[i] (an ESC byte): CSI up to its final byte, OSC, DCS
// and the like up to BEL or ST, otherwise ESC and the byte after it.
size_t escapeLength(std::string_view s, size_t i) {
  // An ESC at the very end has nothing after it; the result stays at least 1, which keeps
  // stripControls moving forward.
  if (i + 1 >= s.size()) return 1;
  char kind = s[i + 1];
  if (kind == '[') {
    // Parameter bytes lie below 0x40 and the final byte in 0x40 to 0x7e. For "\x1b[31m" j passes
    // "31" and stops at "m", so the length is 5. An unfinished sequence takes the rest of the
    // text.
    size_t j = i + 2;
    while (j < s.size() &&
           (static_cast<unsigned char>(s[j]) < 0x40 || static_cast<unsigned char>(s[j]) > 0x7e)) {
      ++j;
    }
    return (j < s.size() ? j + 1 : j) - i;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    // These kinds carry a string: "\x1b]0;title\x07" is 10 bytes long including its BEL. ST is the
    // two bytes ESC and backslash, hence the look at the next byte.
    for (size_t j = i + 2; j < s.size(); ++j) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    }
    // Without a terminator the rest of the text belongs to the sequence and is dropped with it.
    return s.size() - i;
  }
  return 2;
}

}  // namespace

// Walks the text once: an escape sequence is skipped whole, any other character is decoded and
// either copied byte for byte or left out.
std::string stripControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      i += escapeLength(s, i);
      continue;
    }
    size_t len = 1;
    int rune = text::DecodeRune(s, i, &len);
    // The range 0x80 to 0x9f is tested on the decoded character, because those byte values also
    // occur inside ordinary UTF-8 letters. "\xc2\x9b" decodes to 0x9b and is dropped, while the
    // "2J" after it stays as harmless text. A negative decoding result is dropped as well.
    bool control = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f ||
                   (rune >= 0x80 && rune <= 0x9f) || rune < 0;
    if (!control) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string usageString(const Session& s) {
  ctxmgr::UsageEstimate u = s.history->Usage();
  std::string kind = u.calibrated ? fmt::format(
                                        "estimated, calibrated with server usage; last request: {} "
                                        "prompt tokens reported",
                                        s.history->LastReported())
                                  : "estimated";
  int limit = s.history->ContextSize();
  if (limit > 0) {
    // The product is computed in 64 bits because tokens times 100 can exceed an int. The division
    // rounds down: 30000 of 128000 shows as 23%.
    return fmt::format("~{} / {} ({}%, {}; limit from {})", u.tokens, limit,
                       static_cast<int64_t>(u.tokens) * 100 / limit, kind, s.ctxSource);
  }
  return fmt::format("~{} / UNKNOWN ({})", u.tokens, kind);
}

namespace {

// Printed as it is by /help. The text is not derived from the branches in command, so a new
// command has to be added in both places.
constexpr char kHelp[] =
    "Commands:\n"
    "  /help     show this help\n"
    "  /status   model, mode, context usage and project\n"
    "  /context  context details (recent and historical); \"/context summary\" prints the "
    "summary\n"
    "  /memory   show memoria.md\n"
    "  /policy   show the effective execution policy\n"
    "  /history  show this session's conversation\n"
    "  /journal [n]  show the last n operational events of contexto.mem (default 20)\n"
    "  /compact  summarize the older conversation into the historical context now\n"
    "  /secrets  list the names of secrets entered this session (values are never shown)\n"
    "  /clear    clear the recent conversation (summary, memory and journal are kept)\n"
    "  /quit     exit (also /exit, Ctrl+D)\n";

// The operator's output; nothing is shown without one.
class SessionConsole {
 public:
  explicit SessionConsole(Session& s) : s_(s) {}
  // Text as it is, flushed.
  void put(std::string_view text) {
    if (s_.opts.out == nullptr) return;
    *s_.opts.out << text;
    // The prompt "agent> " has no line break, so a buffered stream could hold it back while the
    // session waits for input.
    s_.opts.out->flush();
  }

 private:
  Session& s_;
};

std::string_view boolText(bool b) { return b ? "true" : "false"; }

void printBanner(Session& s) {
  std::string b = fmt::format(
      "System Agent\nModel: {}\nMode: {}\nProject: {}\nTools: {} ({} "
      "available)\n",
      s.cfg.model, policy::ModeName(s.policy.mode), s.opts.root.string(),
      ToolModeName(s.conversation->toolMode()), s.tools->Names().size());
  if (s.opts.dryRun) b += "Dry-run: true\n";
  b += "Type /help for commands, /quit to exit.\n\n";
  SessionConsole(s).put(b);
}

// Called for requests and slash commands alike. A line that looks like a secret is not recorded at
// all, and a failure here is only logged, so it never disturbs the session.
void appendHistory(Session& s, std::string_view line) {
  if (memory::LooksSecret(line)) return;
  std::filesystem::path path = s.project->Path(".context-history");
  // Opened anew for each line, created readable and writable by the owner only, and always written
  // at its end.
  Result<UniqueFd> opened =
      s.project->Dir().OpenFile(".context-history", O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened.ok()) {
    // A link (symbolic or hard) in its place is worth the operator's attention; other failures
    // only cost history.
    std::string why = opened.error().Wrap("cannot write history").Message();
    const ErrnoDetail* code = opened.error().Find<ErrnoDetail>();
    if (code != nullptr && (code->code == ELOOP || code->code == EMLINK)) {
      s.log->Warnf("{}", why);
    } else {
      s.log->Debugf("{}", why);
    }
    return;
  }
  UniqueFd fd = std::move(opened).value();
  // One entry is one line: the time, a tab and the redacted text, with any line breaks turned into
  // spaces so that they cannot start a second entry.
  std::string entry =
      fmt::format("{}\t{}\n", timeutil::RFC3339(timeutil::WallClock::now()),
                  text::ReplaceAll(text::ReplaceAll(s.log->Redact(line), "\r\n", " "), "\n", " "));
  if (write(fd.get(), entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
    s.log->Debugf("cannot write history: {}",
                  Error::FromErrno(errno, "write " + path.string()).Message());
  }
}

std::string statusText(Session& s) {
  return fmt::format(
      "Model: {}\nAPI: {} (key {})\nExecution mode: {}\nTool calling: {} (TOOL_CALLING={})\n"
      "Dry-run: {}\nContext usage: {}\nProject root: {}\nAgent file: {}\nRunning as root: {}\n"
      "Tasks: CLI\n",
      s.cfg.model, s.cfg.apiURL, s.cfg.MaskedKey(), policy::ModeName(s.policy.mode),
      ToolModeName(s.conversation->toolMode()), s.cfg.toolCalling, boolText(s.opts.dryRun),
      usageString(s), s.opts.root.string(), s.agentFile, boolText(s.facts.IsRoot()));
}

std::string contextText(Session& s, bool withSummary) {
  const memory::State& st = s.state;
  std::string t =
      fmt::format("Context usage: {}\nRecent messages: {}\n", usageString(s), s.history->Len());
  // A summary of nothing but white space counts as empty, and then the hint about printing it is
  // left out as well.
  bool blank = text::TrimSpace(st.summary).empty();
  if (blank) {
    t += "Historical summary: empty\n";
  } else {
    t += fmt::format("Historical summary: {} bytes (~{} tokens), {} compaction(s)\n",
                     st.summary.size(), ctxmgr::EstimateTokens(st.summary), st.compactions);
  }
  if (!s.prevSession.empty()) {
    t += fmt::format(
        "Previous session messages loaded: {} bytes (folded in at the next "
        "compaction)\n",
        s.prevSession.size());
  }
  t += fmt::format("Journal: {} events ({} not yet summarized)\n", st.journal.size(),
                   st.Unsummarized().size());
  t += fmt::format("Compaction: automatic at {}% of the context; /compact to force\n",
                   compactAtPercent);
  if (withSummary) {
    t += fmt::format("--- summary ---\n{}\n", s.log->Redact(st.summary));
  } else if (!blank) {
    t += "(use /context summary to print it)\n";
  }
  return t;
}

std::string historyText(Session& s) {
  std::vector<llm::Message> msgs = s.history->History();
  if (msgs.empty()) return "(empty)\n";
  std::string t;
  for (size_t i = 0; i < msgs.size(); ++i) {
    std::string body = msgs[i].content;
    for (const llm::ToolCall& c : msgs[i].toolCalls) {
      // Calls are appended to the message text and share its limit of 200 characters below, so
      // after a long text they may not show.
      body +=
          fmt::format(" [tool_call {} {}]", c.function.name, truncate(c.function.arguments, 80));
    }
    t += fmt::format("[{}] {}: {}\n", i + 1, msgs[i].role, truncate(s.log->Redact(body), 200));
  }
  return t;
}

std::string journalText(Session& s, const std::vector<std::string>& args) {
  size_t n = 20;
  if (args.size() > 1) {
    long v = 0;
    const std::string& a = args[1];
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
    // The whole argument must be a number of at least 1. "5x", "0", "-3" or a value too large for
    // long leave the default of 20.
    if (ec == std::errc() && end == a.data() + a.size() && v >= 1) n = static_cast<size_t>(v);
  }
  const std::vector<memory::JournalEntry>& j = s.state.journal;
  if (j.empty()) return "(empty)\n";
  // With 50 events and n = 20 the listing starts at index 30. The comparison comes first because
  // the unsigned subtraction would wrap when n is larger than the journal.
  size_t from = j.size() > n ? j.size() - n : 0;
  return memory::FormatJournal(std::span<const memory::JournalEntry>(j).subspan(from));
}

std::string secretsText(Session& s) {
  std::vector<std::string> names = s.secrets->Names();
  if (names.empty()) return "(none; the agent asks for them with ask_secret when needed)\n";
  std::string t;
  // In the format string "{{{{" prints two braces, so a secret named db appears as {{secret:db}}.
  for (const std::string& name : names)
    t += fmt::format("{} -> use as {{{{secret:{}}}}}\n", name, name);
  return t;
}

std::string memoryText(Session& s) {
  Result<std::string> text = s.mem->Read();
  if (!text.ok()) return fmt::format("ERROR: {}\n", text.error().Message());
  // Showing the file also refreshes the session's copy, so edits made on disk are picked up here.
  // A failed read returns earlier and leaves the old copy. The copy is the text as read; only the
  // output is redacted.
  s.memoryMD = *text;
  return fmt::format("--- {} ---\n{}\n", s.mem->Path().string(),
                     text::TrimSpace(s.log->Redact(*text)));
}

std::string compactText(Session& s, const Context& ctx) {
  Result<void> r = s.compactor->compact(ctx, "CLI");
  if (r.ok()) return fmt::format("Context compacted. Usage now: {}\n", usageString(s));
  // Having nothing to summarize is an ordinary outcome for the operator, so it is told apart from
  // a failure.
  if (r.error().Is(ctxmgr::errNothingToCompact)) return "Nothing to compact yet.\n";
  return fmt::format("Compaction failed: {}\n", r.error().Message());
}

// Splits at runs of white space; there is no quoting, and a blank line gives no words.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// Runs one slash command; true when it ends the session.
bool command(Session& s, const Context& ctx, std::string_view line) {
  std::vector<std::string> args = words(line);
  // The loop passes only trimmed lines that begin with "/", so there is at least one word.
  const std::string& cmd = args.at(0);
  SessionConsole out(s);
  if (cmd == "/quit" || cmd == "/exit") return true;
  if (cmd == "/help") {
    out.put(kHelp);
  } else if (cmd == "/clear") {
    // Touches only the live history; the summary and the journal live in s.state.
    s.history->Clear();
    out.put("Recent conversation cleared.\n");
  } else if (cmd == "/memory") {
    out.put(memoryText(s));
  } else if (cmd == "/policy") {
    out.put(s.policy.Summary());
  } else if (cmd == "/status") {
    out.put(statusText(s));
  } else if (cmd == "/history") {
    out.put(historyText(s));
  } else if (cmd == "/journal") {
    out.put(journalText(s, args));
  } else if (cmd == "/secrets") {
    out.put(secretsText(s));
  } else if (cmd == "/compact") {
    out.put(compactText(s, ctx));
  } else if (cmd == "/context") {
    out.put(contextText(s, args.size() > 1 && args[1] == "summary"));
  } else {
    // A mistyped command is answered here and never goes to the model as a request.
    out.put(fmt::format("Unknown command {} (try /help)\n", cmd));
  }
  return false;
}

// --- requests ------------------------------------------------------------------------------

// converse reports its failures as values; an exception out of it is a fault of ours, which
// the session survives. C++ keeps no trace of where it was thrown, so the log names the thread.
TurnResult internalError(Session& s, std::string_view what) {
  s.log->Errorf("internal error: {}\n(thrown in the worker thread of an interactive request)",
                what);
  // The error travels in the result like any other failure, so answer prints it and the prompt
  // comes back.
  TurnResult r;
  r.err = Error::Msg(fmt::format("internal error: {} (details in agent.log)", what));
  return r;
}

// One request on a worker thread, which an interrupt cancels.
TurnResult askInterruptible(Session& s, const Context& ctx, std::string_view text,
                            SignalQueue& interrupts, Result<void>* ended) {
  auto [child, cancelChild] = Context::WithCancel(ctx);
  // Made from Background and not from ctx: it must mean only that the worker is done. If ctx ends,
  // child is cancelled with it, and the wait still lasts until the worker has finished.
  auto [finished, markFinished] = Context::WithCancel(Context::Background());
  TurnResult result;
  std::jthread worker([&, child = child, markFinished = markFinished] {
    // An exception that left the thread's function would terminate the whole process.
    try {
      result = s.conversation->converse(child, "CLI", text, false);
    } catch (const std::exception& e) {
      result = internalError(s, e.what());
    } catch (...) {
      result = internalError(s, "unknown exception");
    }
    // Comes after result is written, on the failure paths too; without it the wait below would go
    // on until a signal arrived.
    markFinished();
  });
  // Returns the signal that came first, or nothing once the worker has finished.
  std::optional<int> sig = interrupts.Wait(finished);
  bool complete = finished.Done();  // before the cancellation below ends the worker
  cancelChild();
  // The worker writes to locals of this function, so it must have ended before result is read or
  // the function returns. After an interrupt this lasts as long as converse needs to react to the
  // cancellation.
  worker.join();
  *ended = {};
  // With no signal the result stands, also when the turn failed or ctx was cancelled; answer reads
  // that from r.err.
  if (!sig) return result;
  if (complete) {
    // The answer was complete when the signal came: it belongs to the prompt that follows.
    interrupts.Post(*sig);
    return result;
  }
  // The turn has recorded what it did; its outcome is dropped.
  *ended = sig == SIGTERM ? Result<void>(Error::FromSentinel(errTerminate))
                          : Result<void>(Error::Cancelled());
  return TurnResult{};
}

// The prompter that ask_secret uses: echo off on a terminal, the next input line as the value.
tools::SecretPrompter secretPrompter(Session& s, LineReader& input, int inputFd) {
  return [&s, &input, inputFd](const Context& ctx, std::string_view prompt) -> Result<std::string> {
    // Declared outside the branch so that echo stays off until the closure returns, after the
    // value was read, and is restored on each way out.
    term::EchoRestore restore;
    Result<term::EchoRestore> quiet = term::DisableEcho(inputFd);
    if (quiet.ok()) {
      // With a pipe or file as input there is no echo to switch off and reading goes on. Any other
      // failure refuses to ask, because the value would be visible on the screen.
      restore = std::move(quiet).value();
    } else if (!quiet.error().Is(term::ErrNotTerminal)) {
      return quiet.error().Wrap("cannot disable terminal echo");
    }
    SessionConsole out(s);
    out.put(stripControls(prompt));
    // The main loop is inside askInterruptible while a tool asks, so it does not compete for this
    // line. The value therefore passes neither appendHistory nor command.
    std::optional<LineReader::Event> e = input.Take(ctx);
    // The operator's Enter was not echoed either, so the cursor is still on the prompt's line.
    out.put("\n");
    if (!e) return Error::Msg("secret input cancelled");
    if (!e->line) return Error::Msg("input closed");
    // Handed on without trimming: spaces at either end may belong to the secret.
    return std::move(*e->line);
  };
}

// What the session does with one request's outcome; true when the session ends.
bool answer(Session& s, const TurnResult& r, const Result<void>& ended) {
  SessionConsole out(s);
  // Looked at before r, which is empty after an interrupt. Only SIGTERM ends the session; another
  // signal cancels the request and returns to the prompt.
  if (!ended.ok()) {
    if (ended.error().Is(errTerminate)) {
      out.put("\n(terminated)\n");
      return true;
    }
    out.put("\n(request cancelled)\n");
    return false;
  }
  if (r.err) {
    // Cancelled without a signal, for example because ctx ended during the turn. The session is
    // not ended here; the next wait at the prompt notices ctx.
    if (r.err->Is(ErrorKind::Cancelled)) {
      out.put("\n(request cancelled)\n");
    } else {
      out.put(fmt::format("ERROR: {}\n", s.log->Redact(r.err->Message())));
    }
    return false;
  }
  if (!r.final.empty()) say(s, r.final);
  // The reason is shown only when there is no answer text, so a stopped turn does not end in
  // silence.
  if (r.final.empty() && !r.reason.empty()) say(s, fmt::format("(stopped: {})", r.reason));
  return false;
}

// What the prompt waited for.
struct PromptEvent {
  std::optional<int> sig;
  std::optional<LineReader::Event> input;  // nullopt with no signal: ctx ended
};

// Waits for a signal and for input at once by turning readiness of the input into the end of the
// context that the signal wait uses. The line itself is fetched afterwards with Take, which then
// returns at once.
PromptEvent waitAtPrompt(const Context& ctx, LineReader& input, SignalQueue& interrupts) {
  auto [waiting, stopWaiting] = Context::WithCancel(ctx);
  input.SetWaker([stop = stopWaiting] { stop(); });
  std::optional<int> sig = interrupts.Wait(waiting);
  // Removed before returning, so that lines arriving during the request do not call a waker of a
  // finished wait.
  input.SetWaker({});
  stopWaiting();
  if (sig) return {.sig = sig, .input = std::nullopt};
  // If a line is ready when ctx ends, it is still taken, as Take prefers a line over an ended
  // context.
  if (ctx.Done() && !input.Ready()) return {};
  return {.sig = std::nullopt, .input = input.Take(ctx)};
}

// The session loop; the prompter is installed around it.
Result<void> loop(Session& s, const Context& ctx, SignalQueue& interrupts, LineReader& input) {
  SessionConsole out(s);
  while (true) {
    out.put("agent> ");
    PromptEvent ev = waitAtPrompt(ctx, input, interrupts);
    if (ev.sig) {
      // A signal at the prompt has no request to cancel, so it ends the session, and as a success.
      out.put(fmt::format("\n({}) bye\n", SignalQueue::Name(*ev.sig)));
      return {};
    }
    if (!ev.input) {
      out.put("\n");
      return {};
    }
    if (!ev.input->line) {
      out.put("\n");
      if (ev.input->readErr) return ev.input->readErr->Wrap("failed to read input");
      return {};
    }
    if (s.console) s.console->InputLineEnded();
    std::string line(text::TrimSpace(*ev.input->line));
    if (line.empty()) continue;
    // Before the command check, so slash commands are kept in the history too.
    appendHistory(s, line);
    if (line[0] == '/') {
      if (command(s, ctx, line)) return {};
      continue;
    }
    // Records only the length in bytes, not what the operator typed.
    s.log->Action(
        {{"task", "CLI"}, {"action", "user_input"}, {"chars", std::to_string(line.size())}});
    Result<void> ended;
    TurnResult r = askInterruptible(s, ctx, line, interrupts, &ended);
    if (answer(s, r, ended)) return {};
  }
}

}  // namespace

Result<void> RunCLI(Session& s, const Context& ctx, SignalQueue& interrupts, int inputFd) {
  printBanner(s);
  LineReader input(inputFd);
  s.toolEnv.prompt = secretPrompter(s, input, inputFd);
  Result<void> r = loop(s, ctx, interrupts, input);
  // The prompter holds a reference to input, which is destroyed when this function returns, so it
  // must not stay installed.
  s.toolEnv.prompt = nullptr;
  return r;
}

}  // namespace tidewell::agent
