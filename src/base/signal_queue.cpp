/*
 * Turns SIGINT and SIGTERM into values that ordinary code can wait for. A watcher thread takes
 * them with sigwait and posts them to a one-place slot under mu_, which Wait and TryTake empty.
 */
#include "base/signal_queue.h"

#include <pthread.h>

#include <utility>

namespace tidewell {
namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void SignalQueue::Start() {
  sigset_t set = watchedSignals();
  // Must precede the thread's creation, since the watcher inherits this mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::jthread([this, set](const std::stop_token& st) {
    while (!st.stop_requested()) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // A signal taken after the stop request is the destructor's wake-up and is not posted.
      if (st.stop_requested()) return;
      Post(sig);
    }
  });
}

SignalQueue::~SignalQueue() {
  if (!watcher_.joinable()) return;
  // Must come before the kill, or the watcher would post the SIGTERM and sleep again, hanging
  // join.
  watcher_.request_stop();
  // Wake the watcher out of sigwait: the signal is blocked everywhere, so it reaches sigwait
  // (it wakes the thread; it does not end it).
  pthread_kill(watcher_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  watcher_.join();
}

void SignalQueue::Post(int sig) {
  {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = sig;
  }
  cv_.notify_all();
}

std::optional<int> SignalQueue::TryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, std::nullopt);
}

std::optional<int> SignalQueue::Wait(const Context& ctx) {
  // Registered before mu_ is taken, because the callback locks it; that lock keeps a wake-up from
  // falling between the predicate check and the sleep.
  Context::Registration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_.has_value() || ctx.Done(); });
  return std::exchange(pending_, std::nullopt);
}

const char* SignalQueue::Name(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace tidewell
