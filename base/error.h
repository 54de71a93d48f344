// Error values shared by every module: a cheap, nullable handle to an immutable error.
//
//   Error err = DoSomething();
//   if (err == utils::ErrNotFound) { ... }      // fixed errors compare by identity
//   if (err) return Error::Format("reading {}: {}", name, err);
//   Result<int> Parse(...);                           // value or error
//
// An empty Error means success. Two errors are equal only when they are the same object,
// never because their texts match.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace base {

// What an error says. Subclasses may carry more (a status code, a list of causes); callers
// reach it with Error::As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Text() const = 0;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}

  // A new error object with a fixed text; distinct from every other error.
  static Error New(std::string text);

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }

  explicit operator bool() const { return detail_ != nullptr; }

  // The error's text; empty for success.
  std::string Text() const { return detail_ ? detail_->Text() : std::string(); }

  template <typename T>
  const T* As() const {
    return dynamic_cast<const T*>(detail_.get());
  }

  friend bool operator==(const Error& a, const Error& b) { return a.detail_ == b.detail_; }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

template <typename T>
using Result = tl::expected<T, Error>;

// Builds the error side of a Result: `return Fail(err);`.
inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

}  // namespace base

// "{}" prints an error's text, "<nil>" for success.
template <>
struct fmt::formatter<base::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const base::Error& error, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", error ? error.Text() : std::string("<nil>"));
  }
};
