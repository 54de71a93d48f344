// Changes this process's open-file soft limit for one test and puts both limits back after it,
// so that no later test runs with a limit it did not ask for.
//
//   ScopedOpenFileLimit lowered(200);
//   ASSERT_TRUE(lowered.Applied());
#pragma once

#include <sys/resource.h>

namespace base::testing {

class ScopedOpenFileLimit {
 public:
  // Sets the soft limit to `soft`, at most the hard limit.
  explicit ScopedOpenFileLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit changed = saved_;
    changed.rlim_cur = soft < saved_.rlim_max ? soft : saved_.rlim_max;
    applied_ = ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
  }
  ~ScopedOpenFileLimit() {
    if (applied_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
  ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;

  bool Applied() const { return applied_; }
  // The limits as they were before.
  const rlimit& Saved() const { return saved_; }

 private:
  rlimit saved_{};
  bool applied_ = false;
};

}  // namespace base::testing
