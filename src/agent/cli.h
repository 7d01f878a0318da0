#pragma once

// The interactive session (--cli): the operator's requests read line by line from standard
// input, each one a conversation turn that an interrupt can cancel, and the slash commands.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/agent.h"
#include "agent/conversation.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal_queue.h"
#include "base/unique_fd.h"

namespace tidewell::agent {

// SIGTERM arrived during a request: the session ends after the request was cancelled.
inline constexpr Sentinel errTerminate{"terminate requested"};

// The longest input line (bytes, without its line break) and the reading buffer's first size.
inline constexpr size_t maxLineBytes = 1 << 20;
inline constexpr size_t lineBufferStart = 64 << 10;

// The operator's input as lines: a reader thread reads the descriptor and hands each line over
// through an unbuffered queue (the reader waits until the line is taken), then reports how the
// input ended (a read error, or none at the end of input) and closes the queue. A line longer
// than maxLineBytes ends the input with "line longer than 1048576 bytes". Line breaks and a
// carriage return before them are removed; a last line without a line break counts.
class LineReader {
 public:
  // Starts reading fd (which must outlive the reader).
  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // Stops and joins the reader thread, also when it is blocked in a read or waiting for a
  // taker.
  ~LineReader();

  // One event of the input: a line, or the end of input with the read error, if any.
  struct Event {
    std::optional<std::string> line;  // nullopt: the input has ended
    std::optional<Error> readErr;     // set only at the end, when reading failed
  };

  // Blocks until a line or the end of input is there (the event) or ctx ends (nullopt).
  std::optional<Event> Take(const Context& ctx);
  // Whether Take would return at once.
  bool Ready();
  // fn runs (on the reader's thread, or at once here) when a line or the end is ready; it must
  // not block. An empty fn removes the waker.
  void SetWaker(std::function<void()> fn);

 private:
  void run(std::stop_token st);
  // Hands one line over; false when the reader is stopping.
  bool put(std::string line, std::stop_token st);
  Result<void> readLoop(std::stop_token st);
  void wake();  // with mu_ held

  int fd_;
  UniqueFd stopFd_;  // eventfd that wakes a read
  std::mutex mu_;
  std::condition_variable cv_;
  // All guarded by mu_; written by the reader thread, taken by the session's threads.
  std::optional<std::string> pending_;
  bool closed_ = false;
  std::optional<Error> readErr_;
  std::function<void()> waker_;
  std::jthread thread_;  // last: starts after the members above exist
};

// Runs the interactive session on standard input until /quit, /exit, the end of input, a signal
// at the prompt, SIGTERM during a request or the end of ctx. Fails with "failed to read input:
// <cause>" when reading the input failed; every other end is a success. Blocks for the whole
// session; interrupts is read only here while it runs.
Result<void> RunCLI(Session& s, const Context& ctx, SignalQueue& interrupts, int inputFd = 0);

// The manager's usage as the operator sees it: "~T / L (P%, kind; limit from SOURCE)" or
// "~T / UNKNOWN (kind)".
std::string usageString(const Session& s);

// Trimmed, every line break a space; cut to n characters followed by "..." when longer.
std::string truncate(std::string_view s, size_t n);

// The prompt text with terminal control sequences and other control characters but line breaks
// and tabs removed: what the model asks the operator must not drive the terminal.
std::string stripControls(std::string_view s);

}  // namespace tidewell::agent
