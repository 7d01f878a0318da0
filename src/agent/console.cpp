// The terminal's extras: the waiting line, notices, colour. The waiting line is drawn by a
// thread of its own while a model request runs, and only where the cursor stands at the start
// of a line, so it never cuts into a line the program is writing.

#include "agent/console.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace tidewell::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReset = "\033[0m";

std::string_view toneCode(Tone tone) {
  switch (tone) {
    case Tone::Ok:
      return "\033[32m";  // green
    case Tone::Denied:
      return "\033[33m";  // yellow
    case Tone::Error:
      return "\033[31m";  // red
  }
  return "";
}

bool colourAllowed() {
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return (noColour == nullptr || *noColour == '\0') && term != nullptr && *term != '\0' &&
         std::string_view(term) != "dumb";
}

std::string paint(bool on, Tone tone, std::string_view line) {
  if (!on) return std::string(line);
  return fmt::format("{}{}{}", toneCode(tone), line, kReset);
}

}  // namespace

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c1) {
      out += '?';
      ++i;
      continue;
    }
    out += (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F ? '?' : static_cast<char>(c);
  }
  return out;
}

ConsoleSettings ConsoleSettings::Detect(const std::ostream* out, const std::ostream* err) {
  bool outTerminal = out == &std::cout && isatty(STDOUT_FILENO) == 1;
  bool errTerminal = err == &std::cerr && isatty(STDERR_FILENO) == 1;
  bool colour = colourAllowed();
  return {.feedback = errTerminal,
          .colourOut = outTerminal && colour,
          .colourErr = errTerminal && colour};
}

// Stands in for a standard stream's buffer: clears the waiting line, passes the text on and
// notes whether it ended a line. It keeps no buffer of its own, so every write reaches it.
class Console::Relay : public std::streambuf {
 public:
  Relay(Console& console, std::streambuf* to, bool terminal)
      : console_(console), to_(to), terminal_(terminal) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(console_.mu_);
    console_.clearLocked();
    std::streamsize written = to_->sputn(s, n);
    if (n > 0 && terminal_) console_.atLineStart_ = s[n - 1] == '\n';
    return written;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  int sync() override {
    std::lock_guard lock(console_.mu_);
    return to_->pubsync();
  }

 private:
  Console& console_;
  std::streambuf* to_;
  bool terminal_;  // the text reaches the terminal the waiting line is on
};

Console::Console(ConsoleSettings settings)
    : settings_(settings), errBuf_(std::cerr.rdbuf()), outBuf_(std::cout.rdbuf()) {
  if (!settings_.feedback) return;
  inputEchoed_ = isatty(STDIN_FILENO) == 1;
  errRelay_ = std::make_unique<Relay>(*this, errBuf_, true);
  outRelay_ = std::make_unique<Relay>(*this, outBuf_, isatty(STDOUT_FILENO) == 1);
  std::cerr.rdbuf(errRelay_.get());
  std::cout.rdbuf(outRelay_.get());
}

Console::~Console() {
  if (!settings_.feedback) return;
  Clear();
  std::cout.flush();
  std::cout.rdbuf(outBuf_);
  std::cerr.rdbuf(errBuf_);
}

std::string Console::PaintOut(Tone tone, std::string_view line) const {
  return paint(settings_.colourOut, tone, line);
}

std::string Console::PaintErr(Tone tone, std::string_view line) const {
  return paint(settings_.colourErr, tone, line);
}

void Console::Notice(std::string_view line) {
  if (!settings_.feedback) return;
  std::lock_guard lock(mu_);
  clearLocked();
  std::string text = fmt::format("{}\n", line);
  errBuf_->sputn(text.data(), static_cast<std::streamsize>(text.size()));
  errBuf_->pubsync();
  atLineStart_ = true;
}

void Console::Clear() {
  if (!settings_.feedback) return;
  std::lock_guard lock(mu_);
  clearLocked();
}

void Console::InputLineEnded() {
  if (!settings_.feedback || !inputEchoed_) return;
  std::lock_guard lock(mu_);
  atLineStart_ = true;
}

void Console::clearLocked() {
  if (shown_ == 0) return;
  std::string blank = "\r" + std::string(shown_, ' ') + "\r";
  errBuf_->sputn(blank.data(), static_cast<std::streamsize>(blank.size()));
  errBuf_->pubsync();
  shown_ = 0;
}

void Console::draw(std::string_view text) {
  std::lock_guard lock(mu_);
  if (!atLineStart_) return;  // the cursor stands inside a line: do not overwrite it
  std::string line = fmt::format("\r{}", text);
  if (text.size() < shown_) line += std::string(shown_ - text.size(), ' ');
  errBuf_->sputn(line.data(), static_cast<std::streamsize>(line.size()));
  errBuf_->pubsync();
  shown_ = std::max(shown_, text.size());
}

// The thread that redraws the waiting line, and how it is told to stop.
struct Console::Waiting::Line {
  Console* console = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  Context::Registration onDone;
  std::thread thread;

  void Stop() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
  }

  void Run() {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    for (int seconds = 1;; ++seconds) {
      std::unique_lock lock(mu);
      if (cv.wait_until(lock, start + seconds * 1s, [this] { return stop; })) return;
      lock.unlock();
      console->draw(fmt::format("waiting for the model... {}s", seconds));
    }
  }
};

Console::Waiting Console::WaitForModel(const Context& ctx) {
  Waiting w;
  if (!settings_.feedback) return w;
  w.line_ = std::make_unique<Waiting::Line>();
  Waiting::Line* line = w.line_.get();
  line->console = this;
  // An interrupt ends the request; the line must not go on counting until the caller is back.
  line->onDone = ctx.OnDone([line] { line->Stop(); });
  line->thread = std::thread([line] { line->Run(); });
  return w;
}

Console::Waiting::Waiting() = default;
Console::Waiting::Waiting(Waiting&&) noexcept = default;

Console::Waiting& Console::Waiting::operator=(Waiting&& other) noexcept {
  if (this != &other) {
    Waiting dropped(std::move(*this));
    line_ = std::move(other.line_);
  }
  return *this;
}

Console::Waiting::~Waiting() {
  if (!line_) return;
  line_->onDone = {};  // unregisters; waits for a callback running on another thread
  line_->Stop();
  line_->thread.join();
  line_->console->Clear();
}

}  // namespace tidewell::agent
