// multiError: collects errors from several operations and presents them as one error.
//
//   auto failures = MultiError();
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

#include "agentkit/constants/error.h"

namespace agentkit::utils {

class multiError final : public ErrorDetail {
 public:
  void Append(const Error& error);
  void Append(std::initializer_list<Error> errors);
  bool Empty() const;
  // Success when empty; otherwise a new aggregate holding a copy of the errors, so that later
  // appends to this one do not change it.
  Error Return() const;
  std::string Text() const override;
  std::vector<Error> Errors() const;

 private:
  mutable std::shared_mutex mtx_;
  std::vector<Error> errors_;
};

std::shared_ptr<multiError> MultiError();

}  // namespace agentkit::utils
