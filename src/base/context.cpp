#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tidewell {
namespace internal {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;  // notified when the context ends (for Sleep)
  bool done = false;
  bool deadlineHit = false;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t runningId = 0;  // callback being run by `runner`
  std::thread::id runner;  // thread running callbacks
  std::condition_variable callbackDone;
  std::vector<std::weak_ptr<ContextState>> children;
  std::shared_ptr<ContextState> parent;  // keeps the chain alive for deadline lookups
  bool timerArmed = false;               // an entry of this context waits in the DeadlineTimer
  Clock::time_point timerWhen;           // the time of that entry

  ~ContextState();
  void end(bool byDeadline);
};

namespace {

// One process-wide thread that ends contexts whose deadline has passed. Started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  // Ends the context at `when` unless it has ended by then. A context that ends otherwise
  // (cancelled, or its parent ended) or is destroyed takes its entry out with Remove, so a
  // long-lived process holds entries only for the contexts that are still waiting.
  void Add(Clock::time_point when, const std::shared_ptr<ContextState>& state) {
    std::lock_guard lock(mu_);
    {
      // Lock order: the timer's mutex, then a context's. ContextState::end reads timerArmed under
      // the context's lock and calls Remove only after releasing it, so either this sees the
      // context done or end sees the entry armed.
      std::lock_guard stateLock(state->mu);
      if (state->done) return;
      state->timerArmed = true;
      state->timerWhen = when;
    }
    if (!thread_.joinable())
      thread_ = std::jthread([this](const std::stop_token& st) { loop(st); });
    // The thread sleeps until the earliest deadline, so only a new earliest one needs to wake it:
    // every command run adds a deadline, and a needless wake-up costs a context switch on another
    // CPU.
    bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, Entry{state, state.get()});
    if (earliest) cv_.notify_one();
  }

  // Drops the entry of the context at `key` that waits for `when`, if it is still there. Never
  // wakes the thread: it then merely wakes at a time with nothing to do.
  void Remove(Clock::time_point when, const ContextState* key) {
    std::lock_guard lock(mu_);
    auto [first, last] = queue_.equal_range(when);
    for (auto it = first; it != last; ++it) {
      if (it->second.key == key) {
        queue_.erase(it);
        return;
      }
    }
  }

  // Entries waiting (tests).
  size_t Pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      if (thread_.joinable()) thread_.request_stop();
      cv_.notify_one();
    }
  }

 private:
  void loop(const std::stop_token& st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, [&] { return st.stop_requested() || !queue_.empty(); });
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        // A copy: wait_until reads the time again after waking, and Remove may have erased the
        // entry (and its key) meanwhile.
        Clock::time_point until = first->first;
        cv_.wait_until(lock, until);
        continue;
      }
      std::weak_ptr<ContextState> weak = first->second.state;
      queue_.erase(first);
      lock.unlock();
      if (std::shared_ptr<ContextState> state = weak.lock()) state->end(true);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  struct Entry {
    std::weak_ptr<ContextState> state;
    const ContextState* key;  // identifies the entry for Remove; never dereferenced
  };
  std::multimap<Clock::time_point, Entry> queue_;
  std::jthread thread_;  // declared last: joined before the members it uses are destroyed
};

}  // namespace

size_t PendingDeadlines() { return DeadlineTimer::Get().Pending(); }

ContextState::~ContextState() {
  // Only an armed context has a deadline, and nothing else can reach this one any more.
  if (timerArmed) DeadlineTimer::Get().Remove(timerWhen, this);
}

void ContextState::end(bool byDeadline) {
  std::vector<std::weak_ptr<ContextState>> kids;
  bool disarm = false;
  Clock::time_point when;
  {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    deadlineHit = byDeadline;
    // The timer has already taken out the entry it fires; any other end (a cancel, an ancestor's
    // end) takes it out here instead of leaving it until its time.
    disarm = timerArmed;
    when = timerWhen;
    timerArmed = false;
    kids.swap(children);
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      runningId = id;
      lock.unlock();
      fn();
      lock.lock();
      runningId = 0;
      callbackDone.notify_all();
    }
    runner = std::thread::id();
    cv.notify_all();
  }
  if (disarm) DeadlineTimer::Get().Remove(when, this);
  for (const std::weak_ptr<ContextState>& weak : kids) {
    if (std::shared_ptr<ContextState> kid = weak.lock()) kid->end(byDeadline);
  }
}

}  // namespace internal

using internal::ContextState;

Context Context::Background() {
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>();
  return Context(root);
}

void Context::CancelFunc::operator()() const {
  if (std::shared_ptr<ContextState> state = state_.lock()) state->end(false);
}

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  state->parent = parent.state_;
  bool parentDone = false;
  bool parentByDeadline = false;
  {
    std::lock_guard lock(parent.state_->mu);
    state->deadline = parent.state_->deadline;
    if (parent.state_->done) {
      parentDone = true;
      parentByDeadline = parent.state_->deadlineHit;
    } else {
      auto& kids = parent.state_->children;
      // Drop children that are gone so long-lived parents do not accumulate entries.
      std::erase_if(kids, [](const std::weak_ptr<ContextState>& w) { return w.expired(); });
      kids.push_back(state);
    }
  }
  if (parentDone) state->end(parentByDeadline);
  return {Context(state), CancelFunc(state)};
}

Context::WithCancelResult Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  WithCancelResult r = WithCancel(parent);
  const std::shared_ptr<ContextState>& state = r.ctx.state_;
  {
    std::lock_guard lock(state->mu);
    if (state->deadline && *state->deadline <= deadline) return r;
    state->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    state->end(true);
  } else {
    internal::DeadlineTimer::Get().Add(deadline, state);
  }
  return r;
}

Context::WithCancelResult Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Result<void> Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->done) return {};
  return state_->deadlineHit ? Error::DeadlineExceeded() : Error::Cancelled();
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->nextId++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration dropped(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (id_ == 0) return;
  std::shared_ptr<ContextState> state = state_.lock();
  if (!state) return;
  std::unique_lock lock(state->mu);
  state->callbacks.erase(id_);
  // A callback running on another thread may still use what the owner is about to destroy.
  if (state->runner != std::this_thread::get_id()) {
    state->callbackDone.wait(lock, [&] { return state->runningId != id_; });
  }
}

Result<void> Context::Sleep(Clock::duration duration) const {
  Clock::time_point until = Clock::now() + duration;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->done; });
  if (!state_->done) return {};
  return state_->deadlineHit ? Error::DeadlineExceeded() : Error::Cancelled();
}

}  // namespace tidewell
