// Plain text errors: the detail behind Error::New and Error::Format.
#include "base/error.h"

namespace base {
namespace {

class TextError final : public base::ErrorDetail {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  const std::string text_;
};

}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

}  // namespace base
