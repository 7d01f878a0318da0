#pragma once

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"

namespace tidewell {

// SIGINT and SIGTERM delivered as values. Start() must run in main before any other thread
// exists: it blocks both signals in the calling thread (so every later thread inherits the
// mask) and starts the one thread that takes them with sigwait. The queue holds at most one
// pending signal; a signal that arrives while one is pending is dropped.
class SignalQueue {
 public:
  SignalQueue() = default;
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;
  ~SignalQueue();

  void Start();

  // Blocks until a signal is pending (and takes it) or ctx ends (nullopt).
  std::optional<int> Wait(const Context& ctx);
  // Takes the pending signal, if any, without blocking.
  std::optional<int> TryTake();
  // Puts a signal into the queue as if it had been delivered (dropped when one is pending).
  void Post(int sig);

  // "interrupt" for SIGINT, "terminated" for SIGTERM.
  static const char* Name(int sig);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> pending_;  // guarded by mu_
  std::jthread watcher_;
};

}  // namespace tidewell
