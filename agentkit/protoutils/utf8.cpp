// UTF-8 repair, and the walk over a message's wire format that applies it to its text fields.
#include "agentkit/protoutils/utf8.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>

namespace agentkit::protoutils {
namespace {

// Three bytes long, so a repaired text can outgrow the original: each bad byte adds two. This is
// why Repaired writes new length prefixes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the start of `text`; 0 when there is none. Overlong
// forms, surrogates and code points beyond U+10FFFF are not well-formed.
std::size_t SequenceLength(std::string_view text) {
  // Through unsigned, since a signed char would make bytes from 0x80 up negative and break the
  // comparisons below. The text must not be empty, as byte 0 is read unchecked; both callers loop
  // only while something is left.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  const std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length <= 1) return length;
  if (text.size() < length) return 0;
  // The second byte rules out what the lead byte alone cannot. E0 80 and F0 80 would start
  // overlong forms, ED A0 the surrogates (ED A0 80 would be U+D800), and F4 90 lies beyond
  // U+10FFFF.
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
  // Seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300. It fails when the input
  // ends early or the tenth byte still has its continuation bit.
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

// The message's encoding with its text repaired; nothing when it is malformed. Groups, long
// obsolete, count as malformed.
std::optional<std::string> Repaired(std::string_view wire, const google::protobuf::Descriptor& type,
                                    int depth) {
  // Deeper than protobuf itself decodes.
  if (depth > 100) return std::nullopt;
  std::string out;
  out.reserve(wire.size());
  std::size_t at = 0;
  while (at < wire.size()) {
    // Remembered so that a field needing no repair is copied byte for byte, tag included; unknown
    // fields survive that way.
    const std::size_t start = at;
    const auto tag = Varint(wire, at);
    if (!tag) return std::nullopt;
    // The low three bits are the wire type and the rest the field number: 0x0A is field 1,
    // length-delimited.
    switch (*tag & 7) {
      case 0:
        if (!Varint(wire, at)) return std::nullopt;
        break;
      case 1:
        // May step past the end; the check after the switch catches that before anything is
        // copied.
        at += 8;
        break;
      case 5:
        at += 4;
        break;
      case 2: {
        const auto length = Varint(wire, at);
        // Compared with what remains rather than added to `at`, so a huge length cannot overflow.
        if (!length || *length > wire.size() - at) return std::nullopt;
        const std::string_view payload = wire.substr(at, *length);
        at += *length;
        const auto* field = type.FindFieldByNumber(static_cast<int>(*tag >> 3));
        std::optional<std::string> replaced;
        if (field != nullptr && field->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
          // Left unset for valid text, which then takes the plain copy below.
          if (!IsValidUtf8(payload)) replaced = ValidUtf8(payload);
        } else if (field != nullptr &&
                   field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
          // Always re-encoded, because a repair at any depth changes the length of every message
          // around it.
          replaced = Repaired(payload, *field->message_type(), depth + 1);
          if (!replaced) return std::nullopt;
        }
        if (replaced) {
          // Reads the tag once more just to find its end, so that its original bytes are kept and
          // only the length is new.
          std::size_t tagEnd = start;
          (void)Varint(wire, tagEnd);
          out.append(wire.substr(start, tagEnd - start));
          AppendVarint(out, replaced->size());
          out += *replaced;
          continue;
        }
        break;
      }
      default:
        return std::nullopt;
    }
    if (at > wire.size()) return std::nullopt;
    out.append(wire.substr(start, at - start));
  }
  return out;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = SequenceLength(text);
    if (length == 0) {
      out += kReplacement;
      // Drops one byte only, so the rest is examined afresh: E2 82 41 becomes two replacements and
      // "A".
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

// When the walk fails, `message` is left untouched. Otherwise the parse replaces its content and
// can still fail itself.
bool ParseWithValidText(std::string_view wire, google::protobuf::Message& message) {
  const auto repaired = Repaired(wire, *message.GetDescriptor(), 0);
  if (!repaired) return false;
  return message.ParseFromString(*repaired);
}

}  // namespace agentkit::protoutils
