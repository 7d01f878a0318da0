/*
 * Builds errors as linked frames and searches them. The factories go through Make, and wrapping
 * puts a new frame in front with the old one as its cause. Both Is overloads walk from the
 * outermost frame inwards, while Message reads the outermost alone.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tidewell {

Error Error::Make(ErrorKind kind, std::string message) {
  Error e;
  e.frame_ = std::make_shared<Frame>();
  e.frame_->message = std::move(message);
  e.frame_->kind = kind;
  return e;
}

namespace {

// Lower-case text for an errno value, as the system's messages print it ("permission denied").
std::string errnoText(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may lie outside buf, so the result is used and not
  // buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  // Two leading capitals suggest an acronym, which keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

Error Error::FromErrno(int code, std::string_view what) {
  ErrorKind kind = code == ENOENT ? ErrorKind::NotFound : ErrorKind::Unknown;
  std::string message = what.empty() ? errnoText(code) : std::string(what) + ": " + errnoText(code);
  return Make(kind, std::move(message)).With(ErrnoDetail{code});
}

Error Error::FromSentinel(const Sentinel& sentinel) {
  Error e = Make(ErrorKind::Sentinel, sentinel.name);
  // Keeps the address, so the sentinel must outlive this error and its copies.
  e.frame_->sentinel = &sentinel;
  return e;
}

Error Error::Cancelled() { return Make(ErrorKind::Cancelled, "context canceled"); }

Error Error::DeadlineExceeded() {
  return Make(ErrorKind::DeadlineExceeded, "context deadline exceeded");
}

Error Error::Wrap(std::string_view context) const {
  return WrapAs(std::string(context) + ": " + Message());
}

Error Error::WrapAs(std::string message) const {
  // Kind() of the result is Unknown whatever the cause was; Is() still finds the cause's kind.
  Error outer = Make(ErrorKind::Unknown, std::move(message));
  outer.frame_->cause = frame_;
  return outer;
}

bool Error::Is(ErrorKind kind) const {
  for (const Frame* f = frame_.get(); f != nullptr; f = f->cause.get()) {
    if (f->kind == kind) return true;
  }
  return false;
}

bool Error::Is(const Sentinel& sentinel) const {
  for (const Frame* f = frame_.get(); f != nullptr; f = f->cause.get()) {
    if (f->sentinel == &sentinel) return true;
  }
  return false;
}

std::string Error::Message() const { return frame_ ? frame_->message : std::string(); }

}  // namespace tidewell
