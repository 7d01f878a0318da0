#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/result.h"

namespace tidewell {

namespace internal {
struct ContextState;
// Deadlines the process-wide timer still waits for (tests).
size_t PendingDeadlines();
}  // namespace internal

using Clock = std::chrono::steady_clock;

// A node of a cancellation tree with an optional deadline. Cancelling a context cancels all of
// its descendants; a child's deadline is never later than its parent's. Copies share the node.
// Thread-safe.
class Context {
 public:
  // The root of every tree: never done.
  static Context Background();

  // Cancels the context it was made with (and its descendants). Idempotent; may be called
  // from any thread. Destroying it does not cancel.
  class CancelFunc {
   public:
    CancelFunc() = default;
    void operator()() const;

   private:
    friend class Context;
    explicit CancelFunc(std::weak_ptr<internal::ContextState> state) : state_(std::move(state)) {}
    std::weak_ptr<internal::ContextState> state_;
  };

  struct WithCancelResult;
  // A child that ends when cancel is called or the parent ends.
  static WithCancelResult WithCancel(const Context& parent);
  // A child that also ends, with DeadlineExceeded, at the given time.
  static WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline);
  static WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout);

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Cancelled or DeadlineExceeded once Done(); success before.
  Result<void> Err() const;
  // The effective deadline, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Keeps a callback registered while it lives; destroying it unregisters (and waits for a
  // running callback to finish when called from another thread).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<internal::ContextState> state_;
    uint64_t id_ = 0;
  };
  // Runs fn once when the context ends (at once, on this thread, if it already has). fn runs on
  // the thread that ends the context and must not block.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Blocks until the duration has passed (success) or the context ends (its error).
  Result<void> Sleep(Clock::duration duration) const;

 private:
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ContextState> state_;
};

struct Context::WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

}  // namespace tidewell
