#pragma once

// What the operator's terminal gets beyond the console lines: a "waiting for the model" line
// that counts the seconds, notices such as a retry of the model server, each task's time and
// steps, and colour for the results of tool calls. All of it only on a terminal: a pipe, a file
// or agent.log never sees any of it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"

namespace tidewell::agent {

// The text with every control character but tab and line feed (C0, DEL and the C1 range)
// shown as "?", so that what a command or the model printed cannot move the cursor, change
// colours or retitle the operator's terminal.
std::string TerminalSafe(std::string_view text);

// Which of the terminal's extras are on.
struct ConsoleSettings {
  bool feedback = false;   // the error stream is a terminal: waiting line, notices, task times
  bool colourOut = false;  // colour on the operator's output (a terminal, colour allowed)
  bool colourErr = false;  // colour on the error stream (a terminal, colour allowed)

  // The settings for these streams: an extra is on only for the process's own standard output
  // or error when it is a terminal; colour also needs NO_COLOR unset or empty and TERM set and
  // not "dumb".
  static ConsoleSettings Detect(const std::ostream* out, const std::ostream* err);
};

// The colour of a line.
enum class Tone { Ok, Denied, Error };

// The terminal's extras for one run. With feedback on it stands between the process's standard
// streams and their buffers, so that any text written to either first clears the waiting line;
// it puts the buffers back when destroyed. Thread-safe.
class Console {
 public:
  explicit Console(ConsoleSettings settings);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  const ConsoleSettings& settings() const { return settings_; }

  // The line in the tone's colour for the operator's output; unchanged without colour there.
  std::string PaintOut(Tone tone, std::string_view line) const;
  // The same for the error stream.
  std::string PaintErr(Tone tone, std::string_view line) const;

  // A line on the error stream, with feedback on only (nothing otherwise): the waiting line is
  // cleared first.
  void Notice(std::string_view line);

  // Shows "waiting for the model... Ns" on the error stream, rewritten in place each second,
  // from the first second on, while the returned object lives or until ctx ends (the line is
  // then cleared at once). Without feedback nothing happens and no thread starts.
  class Waiting {
   public:
    Waiting();
    Waiting(Waiting&&) noexcept;
    Waiting& operator=(Waiting&&) noexcept;
    ~Waiting();

   private:
    friend class Console;
    struct Line;
    std::unique_ptr<Line> line_;
  };
  Waiting WaitForModel(const Context& ctx);

  // Clears the waiting line if it is shown. Called before anything else reaches the terminal.
  void Clear();

  // The operator ended an input line: on a terminal its echo left the cursor at the start of a
  // line, where the waiting line may be drawn.
  void InputLineEnded();

 private:
  class Relay;  // a stream buffer that clears the waiting line, then passes the text on

  void draw(std::string_view text);  // shows the waiting line's new text
  void clearLocked();                // clears the waiting line; mu_ held

  ConsoleSettings settings_;
  // Guards the fields below and every write to the streams' own buffers, so that the waiting
  // line never lands in the middle of another line.
  std::mutex mu_;
  size_t shown_ = 0;          // width of the waiting line on screen; 0: none
  bool atLineStart_ = true;   // the last text on the terminal ended its line
  bool inputEchoed_ = false;  // standard input is a terminal, which echoes what is typed
  std::streambuf* errBuf_;    // the error stream's own buffer
  std::streambuf* outBuf_;    // the output's own buffer
  std::unique_ptr<Relay> errRelay_;
  std::unique_ptr<Relay> outRelay_;
};

}  // namespace tidewell::agent
