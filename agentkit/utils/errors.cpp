// The error aggregate and its numbered listing.
#include "agentkit/utils/errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace agentkit::utils {

// The braces select the list overload, which locks and filters; without them this would call
// itself.
void MultiError::Append(const base::Error& error) { Append({error}); }

void MultiError::Append(std::initializer_list<base::Error> errors) {
  std::unique_lock lock(mtx_);
  for (const base::Error& error : errors) {
    // Empty errors are dropped, so appending only successes leaves the aggregate empty.
    if (error) errors_.push_back(error);
  }
}

bool MultiError::Empty() const {
  std::shared_lock lock(mtx_);
  return errors_.empty();
}

base::Error MultiError::Return() const {
  std::shared_lock lock(mtx_);
  if (errors_.empty()) return base::Error();
  // A snapshot: later appends do not change the error returned. The copy needs no lock, as no
  // other thread knows it yet.
  auto copy = std::make_shared<MultiError>();
  copy->errors_ = errors_;
  return base::Error(std::move(copy));
}

std::vector<base::Error> MultiError::Errors() const {
  std::shared_lock lock(mtx_);
  return errors_;
}

std::string MultiError::Text() const {
  std::vector<std::string> texts;
  {
    std::shared_lock lock(mtx_);
    for (const base::Error& error : errors_) texts.push_back(error.Text());
  }
  if (texts.empty()) return "";
  if (texts.size() == 1) return texts.front();

  // Sorting makes the text independent of the order of appending: "b" then "a" gives "2 Errors:",
  // then " 1: a" and " 2: b" on their own lines.
  std::sort(texts.begin(), texts.end());
  std::string listing = fmt::format("{} Errors:", texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    fmt::format_to(std::back_inserter(listing), "\n{:>2}: {}", i + 1, texts[i]);
  }
  return listing;
}

std::shared_ptr<MultiError> NewMultiError() { return std::make_shared<MultiError>(); }

}  // namespace agentkit::utils
