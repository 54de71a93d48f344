// UTF-8 repair, and the walk over a message's wire format that applies it to its text fields.
#include "agentkit/values/utf8.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>

namespace agentkit::values {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the start of `text`; 0 when there is none. Overlong
// forms, surrogates and code points beyond U+10FFFF are not well-formed.
std::size_t SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  const std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length <= 1) return length;
  if (text.size() < length) return 0;
  const std::uint8_t low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const std::uint8_t high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Reads a varint at `at`, moving past it.
std::optional<std::uint64_t> Varint(std::string_view wire, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64 && at < wire.size(); shift += 7) {
    const auto byte = static_cast<std::uint8_t>(wire[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

void AppendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Walks a message's encoding: nothing when it is malformed (groups, long obsolete, count as
// malformed), otherwise whether any text field, at any depth, is not valid UTF-8. With `out`, it
// also appends the encoding with that text repaired.
std::optional<bool> Walk(std::string_view wire, const google::protobuf::Descriptor& type, int depth,
                         std::string* out) {
  // Deeper than protobuf itself decodes.
  if (depth > 100) return std::nullopt;
  bool repairs = false;
  std::size_t at = 0;
  while (at < wire.size()) {
    const std::size_t start = at;
    const auto tag = Varint(wire, at);
    if (!tag) return std::nullopt;
    const std::string_view tagBytes = wire.substr(start, at - start);
    switch (*tag & 7) {
      case 0:
        if (!Varint(wire, at)) return std::nullopt;
        break;
      case 1:
        at += 8;
        break;
      case 5:
        at += 4;
        break;
      case 2: {
        const auto length = Varint(wire, at);
        if (!length || *length > wire.size() - at) return std::nullopt;
        const std::string_view payload = wire.substr(at, *length);
        at += *length;
        const auto* field = type.FindFieldByNumber(static_cast<int>(*tag >> 3));
        if (field == nullptr) break;
        std::string replaced;
        if (field->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
          if (IsValidUtf8(payload)) break;
          if (out) replaced = ValidUtf8(payload);
        } else if (field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
          const auto nested =
              Walk(payload, *field->message_type(), depth + 1, out ? &replaced : nullptr);
          if (!nested) return std::nullopt;
          if (!*nested) break;
        } else {
          break;
        }
        repairs = true;
        if (out) {
          out->append(tagBytes);
          AppendVarint(*out, replaced.size());
          *out += replaced;
        }
        continue;
      }
      default:
        return std::nullopt;
    }
    if (at > wire.size()) return std::nullopt;
    if (out) out->append(wire.substr(start, at - start));
  }
  return repairs;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = SequenceLength(text);
    if (length == 0) {
      out += kReplacement;
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

bool ParseWithValidText(std::string_view wire, google::protobuf::Message& message) {
  // Commands with valid text, nearly all of them, are checked and parsed as they came; only the
  // others are copied with their text repaired.
  const auto repairs = Walk(wire, *message.GetDescriptor(), 0, nullptr);
  if (!repairs) return false;
  if (!*repairs) return message.ParseFromArray(wire.data(), static_cast<int>(wire.size()));
  std::string repaired;
  repaired.reserve(wire.size());
  (void)Walk(wire, *message.GetDescriptor(), 0, &repaired);
  return message.ParseFromString(repaired);
}

}  // namespace agentkit::values
