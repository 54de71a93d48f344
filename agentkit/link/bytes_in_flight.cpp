// The bound on what the calls to the gateway hold, and the wake-ups of those waiting for room.
#include "agentkit/link/bytes_in_flight.h"

#include <utility>

namespace agentkit::link {

void BytesInFlight::Remove(std::int64_t bytes) {
  bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  for (;;) {
    Wake wake;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty() || Full()) return;
      wake = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Run unlocked: a wake-up may ask for room again.
    if (wake()) return;
  }
}

void BytesInFlight::WhenRoom(Wake wake) {
  {
    // Checked under the lock that Remove takes after the bytes left, so that a call ending
    // meanwhile either is seen here or sees this wake-up.
    std::lock_guard lock(mu_);
    if (Full()) {
      waiting_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

}  // namespace agentkit::link
