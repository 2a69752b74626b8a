#pragma once
#include <condition_variable>
#include <mutex>
#include <optional>

#include "broker/codec/methods.hpp"
#include "broker/error.hpp"

namespace broker {

// Hands a reply from the reading task to the one step waiting for it on a
// connection or channel, or the ending cause when that ends first. A step
// announces its wait before it sends its request, so the reply cannot come
// too early; a method nobody waits for is dropped.
class ReplySlot {
 public:
  void expect() {
    std::lock_guard guard(lock_);
    expecting_ = true;
    reply_.reset();
  }

  // From the reading task. True when a waiting step takes the method.
  bool offer(Method&& method) {
    {
      std::lock_guard guard(lock_);
      if (!expecting_ || reply_) return false;
      reply_ = std::move(method);
    }
    changed_.notify_all();
    return true;
  }

  // The connection or channel ended. The first wait after this gets the
  // cause, every later one the not-open error.
  void end(std::optional<ErrorRecord> cause) {
    {
      std::lock_guard guard(lock_);
      ended_ = true;
      cause_ = std::move(cause);
    }
    changed_.notify_all();
  }

  Result<Method> wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return reply_ || ended_; });
    expecting_ = false;
    if (reply_) {
      Method m = std::move(*reply_);
      reply_.reset();
      return m;
    }
    if (cause_) {
      ErrorRecord cause = std::move(*cause_);
      cause_.reset();
      return cause;
    }
    return notOpenError();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool expecting_ = false;
  bool ended_ = false;
  std::optional<Method> reply_;
  std::optional<ErrorRecord> cause_;
};

}  // namespace broker
