#pragma once

#include <mutex>
#include <utility>

namespace tidewell {

// Data reachable only while its mutex is held: `auto g = x.lock(); g->field = 1;`
template <class T>
class Guarded {
 public:
  class Locked {
   public:
    T* operator->() { return data_; }
    T& operator*() { return *data_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mu, T* data) : lock_(mu), data_(data) {}
    std::unique_lock<std::mutex> lock_;
    T* data_;
  };

  Guarded() = default;
  explicit Guarded(T value) : data_(std::move(value)) {}
  Locked lock() { return Locked(mu_, &data_); }

 private:
  std::mutex mu_;
  T data_;
};

}  // namespace tidewell
