// MultiError: collects errors from several operations and presents them as one error.
//
//   auto failures = NewMultiError();
//   for (auto& device : devices) failures->Append(device.Disconnect());  // absent errors skipped
//   return failures->Return();  // success when nothing failed
//
// The text of two or more errors is a numbered listing sorted by text:
//   "2 Errors:\n 1: a\n 2: b"
#pragma once

#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace agentkit::utils {

class MultiError final : public base::ErrorDetail {
 public:
  void Append(const base::Error& error);
  void Append(std::initializer_list<base::Error> errors);
  bool Empty() const;
  // Success when empty; otherwise a new aggregate holding a copy of the errors, so that later
  // appends to this one do not change it.
  base::Error Return() const;
  std::string Text() const override;
  std::vector<base::Error> Errors() const;

 private:
  mutable std::shared_mutex mtx_;
  std::vector<base::Error> errors_;
};

std::shared_ptr<MultiError> NewMultiError();

}  // namespace agentkit::utils
