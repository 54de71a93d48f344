// The error aggregate and its numbered listing.
#include "agentkit/utils/errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace agentkit::utils {

void multiError::Append(const Error& error) { Append({error}); }

void multiError::Append(std::initializer_list<Error> errors) {
  std::unique_lock lock(mtx_);
  for (const Error& error : errors) {
    if (error) errors_.push_back(error);
  }
}

bool multiError::Empty() const {
  std::shared_lock lock(mtx_);
  return errors_.empty();
}

Error multiError::Return() const {
  std::shared_lock lock(mtx_);
  if (errors_.empty()) return Error();
  auto copy = std::make_shared<multiError>();
  copy->errors_ = errors_;
  return Error(std::move(copy));
}

std::vector<Error> multiError::Errors() const {
  std::shared_lock lock(mtx_);
  return errors_;
}

std::string multiError::Text() const {
  std::vector<std::string> texts;
  {
    std::shared_lock lock(mtx_);
    for (const Error& error : errors_) texts.push_back(error.Text());
  }
  if (texts.empty()) return "";
  if (texts.size() == 1) return texts.front();

  std::sort(texts.begin(), texts.end());
  std::string listing = fmt::format("{} Errors:", texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    fmt::format_to(std::back_inserter(listing), "\n{:>2}: {}", i + 1, texts[i]);
  }
  return listing;
}

std::shared_ptr<multiError> MultiError() { return std::make_shared<multiError>(); }

}  // namespace agentkit::utils
