#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace tidewell {

// What a caller may branch on. Add a kind only when some caller tests for it.
enum class ErrorKind {
  Unknown,
  NotFound,
  Cancelled,
  DeadlineExceeded,
  PolicyDenied,
  Http,
  Sentinel,  // a named error that callers test by identity (see Sentinel below)
};

// A named error that callers recognise by identity, never by its text.
// Define each one once as a constant: `inline constexpr Sentinel kLoopDetected{"loop detected"};`
struct Sentinel {
  const char* name;
};

// errno of a failed system call, kept for callers that must tell EACCES from ENOSPC.
struct ErrnoDetail {
  int code;
};

// An immutable chain of frames {message, kind, detail, cause}; cheap to copy.
// Message() joins the frames as "outer: inner: innermost".
class Error {
 public:
  Error() = default;  // an Unknown error with an empty message; prefer Make

  static Error Make(ErrorKind kind, std::string message);
  static Error Msg(std::string message) { return Make(ErrorKind::Unknown, std::move(message)); }
  // "what: strerror(code)" with the kind derived from the code (ENOENT is NotFound).
  static Error FromErrno(int code, std::string_view what);
  static Error FromSentinel(const Sentinel& sentinel);
  static Error Cancelled();
  static Error DeadlineExceeded();

  // Attaches a detail value to this frame; find it again with Find<D>().
  template <class D>
  Error With(D detail) && {
    Error copy = *this;
    // A default Error has no frame yet: the detail gets a fresh one (Unknown, empty message).
    copy.frame_ = frame_ ? std::make_shared<Frame>(*frame_) : std::make_shared<Frame>();
    copy.frame_->details.push_back(std::make_shared<const std::any>(std::move(detail)));
    return copy;
  }

  // A new outer frame whose message is "context: <this message>".
  Error Wrap(std::string_view context) const;
  // A new outer frame with its own full message that keeps this error as its inspectable cause
  // (for texts that place the cause somewhere other than at the end).
  Error WrapAs(std::string message) const;

  // True when any frame of the chain has this kind.
  bool Is(ErrorKind kind) const;
  // True when any frame of the chain is this sentinel.
  bool Is(const Sentinel& sentinel) const;
  // The first detail of type D along the chain, or nullptr.
  template <class D>
  const D* Find() const {
    for (const Frame* f = frame_.get(); f != nullptr; f = f->cause.get()) {
      for (const std::shared_ptr<const std::any>& d : f->details) {
        if (d->type() == typeid(D)) return std::any_cast<D>(d.get());
      }
    }
    return nullptr;
  }

  // The outermost frame's kind.
  ErrorKind Kind() const { return frame_ ? frame_->kind : ErrorKind::Unknown; }
  std::string Message() const;

 private:
  struct Frame {
    std::string message;  // full text of this frame, cause included
    ErrorKind kind = ErrorKind::Unknown;
    const Sentinel* sentinel = nullptr;
    std::vector<std::shared_ptr<const std::any>> details;
    std::shared_ptr<const Frame> cause;
  };
  std::shared_ptr<Frame> frame_;
};

}  // namespace tidewell
