// Readers for Java-style properties, dotenv and flat HCL, and the helpers every format shares.
#include "agentkit/config/flat_formats.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

namespace agentkit::config {
namespace {

// What a backslash escape stands for, among those dotenv and HCL share; nothing for others.
std::optional<char> CommonEscape(char escaped) {
  switch (escaped) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case '"':
    case '\\':
      return escaped;
    default:
      // The callers treat this differently: dotenv keeps the backslash and the character, HCL
      // refuses the string.
      return std::nullopt;
  }
}

// The line end is not a blank here, so skipping or trimming blanks never carries a reader onto the
// next line.
constexpr std::string_view kBlanks = " \t";

bool IsBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // For " ab " first is 1 and the last non-blank is at 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string_view TrimLeft(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

// Walks text with "\n" line ends, keeping the line and column of the next character.
class TextCursor {
 public:
  // The cursor only views the text, which must outlive it and every slice it hands out. Copying a
  // cursor is cheap, and the HCL readers use copies to remember where something began.
  explicit TextCursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  bool AtLineEnd() const { return AtEnd() || text_[pos_] == '\n'; }
  // The character `ahead` places on, or '\0' past the end: a loop that stops at a character
  // must test AtEnd() as well, since the text may hold NUL bytes.
  char Peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool StartsWith(std::string_view prefix) const {
    // substr throws when its start lies past the end, so the position is capped first.
    return text_.substr(std::min(pos_, text_.size())).starts_with(prefix);
  }
  std::string_view RestOfLine() const {
    const std::string_view rest = text_.substr(std::min(pos_, text_.size()));
    return rest.substr(0, rest.find('\n'));
  }
  std::size_t line() const { return line_; }
  // Counted in bytes from 1, so a character that takes several bytes in UTF-8 moves it by more
  // than one.
  std::size_t column() const { return pos_ - line_start_ + 1; }

  // The only place that moves pos_, which keeps the line and column in step with it. It stops at
  // the end of the text, so a count that is too large does no harm.
  void Advance(std::size_t count = 1) {
    for (; count > 0 && !AtEnd(); --count, ++pos_) {
      // The character being left is tested, so a line end still belongs to the line it closes.
      if (text_[pos_] == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      }
    }
  }
  // Returns a slice of the text, not a copy, and leaves the character that stopped it unread.
  template <typename Predicate>
  std::string_view TakeWhile(Predicate keep) {
    const std::size_t start = pos_;
    while (!AtEnd() && keep(text_[pos_])) Advance();
    return text_.substr(start, pos_ - start);
  }
  // The line end itself stays unread; ParseDotenv relies on that, since its loop steps over it.
  std::string_view TakeRestOfLine() {
    return TakeWhile([](char c) { return c != '\n'; });
  }
  void SkipBlanks() { TakeWhile(IsBlank); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// The first byte carries the length and the top bits, each later byte six more bits. U+20AC takes
// three: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC. Surrogates must be paired into one
// code point before they get here.
void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// --- Properties ---

constexpr std::string_view kPropertiesBlanks = " \t\f";

bool IsPropertiesBlank(char c) { return kPropertiesBlanks.find(c) != std::string_view::npos; }

// Backslashes pair up from the left, so only an odd run at the end leaves one free to continue the
// line. Two are an escaped backslash and end it; three are an escaped backslash and a
// continuation.
bool EndsInContinuation(std::string_view line) {
  const std::size_t last_other = line.find_last_not_of('\\');
  const std::size_t backslashes =
      line.size() - (last_other == std::string_view::npos ? 0 : last_other + 1);
  return backslashes % 2 == 1;
}

// The UTF-16 unit of the four hex digits at the start of `text`.
std::optional<char32_t> Utf16Unit(std::string_view text) {
  // The length test must come first, as begin() + 4 would otherwise run past the end. Checking
  // each digit also refuses a sign such as in "-123", which ParseInt64 would accept.
  if (text.size() < 4 || !std::all_of(text.begin(), text.begin() + 4, IsHexDigit)) {
    return std::nullopt;
  }
  // Four hex digits always parse and fit, so the result can be dereferenced unchecked.
  return static_cast<char32_t>(*ParseInt64(text.substr(0, 4), 16));
}

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Takes a key or value already cut out by SplitProperty; `line` serves only the error messages.
base::Result<std::string> UnescapeProperties(std::string_view text, std::size_t line) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash with nothing after it is copied as it stands, which also keeps the read of the
    // next character in range.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char escaped = text[++i];
    switch (escaped) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        // Java strings are UTF-16, so characters beyond U+FFFF arrive as two escapes.
        const std::optional<char32_t> unit = Utf16Unit(text.substr(i + 1));
        if (!unit) return base::Fail(LineError(line, "malformed \\uXXXX escape"));
        // i is on the 'u', so this moves it to the last digit and the loop's own step goes past
        // it.
        i += 4;
        char32_t code_point = *unit;
        if (IsHighSurrogate(*unit)) {
          const std::string_view rest = text.substr(i + 1);
          const std::optional<char32_t> low =
              rest.starts_with("\\u") ? Utf16Unit(rest.substr(2)) : std::nullopt;
          // The second half must follow at once as another escape; a lone half is no character and
          // has no valid UTF-8 form.
          if (!low || !IsLowSurrogate(*low)) {
            return base::Fail(LineError(line, "unpaired surrogate in \\uXXXX escape"));
          }
          // Six characters make up the second escape: the backslash, the 'u' and four digits.
          i += 6;
          // Each half carries ten bits. For D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        } else if (IsLowSurrogate(*unit)) {
          return base::Fail(LineError(line, "unpaired surrogate in \\uXXXX escape"));
        }
        AppendUtf8(out, code_point);
        break;
      }
      default:
        // Only the backslash is dropped, so an escaped '=', ':', blank or backslash comes out as
        // the plain character.
        out += escaped;
    }
  }
  return out;
}

// Splits one logical line into its still escaped key and value.
std::pair<std::string_view, std::string_view> SplitProperty(std::string_view line) {
  std::size_t key_end = 0;
  while (key_end < line.size()) {
    const char c = line[key_end];
    if (c == '=' || c == ':' || IsPropertiesBlank(c)) break;
    // An escaped character is stepped over unseen, so it cannot end the key: a\=b=c splits into
    // a\=b and c.
    key_end += c == '\\' ? 2 : 1;
  }
  // A backslash at the very end makes the step of two overshoot by one.
  key_end = std::min(key_end, line.size());
  std::string_view value = TrimLeft(line.substr(key_end), kPropertiesBlanks);
  // At most one separator is taken, and none is needed after a blank: "a = =b" has the value "=b",
  // and "a b" has "b".
  if (value.starts_with('=') || value.starts_with(':')) {
    value = TrimLeft(value.substr(1), kPropertiesBlanks);
  }
  // Both parts are slices of `line`, which has to stay alive and unchanged while they are in use.
  return {line.substr(0, key_end), value};
}

// --- dotenv ---

base::Result<std::string> ReadQuotedDotenvValue(TextCursor& in) {
  // Kept from the opening quote, because the value may span lines and a missing closing quote is
  // noticed only at the end of the text.
  const std::size_t line = in.line();
  const char quote = in.Peek();
  in.Advance();
  std::string value;
  while (true) {
    if (in.AtEnd()) return base::Fail(LineError(line, "unterminated quoted value"));
    const char c = in.Peek();
    in.Advance();
    if (c == quote) break;
    // Single quotes make the backslash an ordinary character, so such a value cannot contain a
    // single quote at all. A backslash that ends the text is added too, and the next turn reports
    // the missing quote.
    if (c != '\\' || quote == '\'' || in.AtEnd()) {
      value += c;
      continue;
    }
    const char escaped = in.Peek();
    in.Advance();
    if (const auto meant = CommonEscape(escaped)) {
      value += *meant;
    } else {
      // An unknown escape keeps its backslash, so "\d" stays two characters.
      value += {c, escaped};
    }
  }
  in.SkipBlanks();
  // After a closing quote a '#' starts a comment even without a blank before it, unlike in
  // unquoted values.
  if (!in.AtLineEnd() && in.Peek() != '#') {
    return base::Fail(LineError(in.line(), "unexpected text after the closing quote"));
  }
  in.TakeRestOfLine();
  return value;
}

// Reads the value after the separator up to the end of its (last) line.
base::Result<std::string> ReadDotenvValue(TextCursor& in) {
  // This has to be noted before the blanks are skipped: "KEY= #x" has an empty value, while
  // "KEY=#x" has the value "#x".
  const bool blank_before = IsBlank(in.Peek());
  in.SkipBlanks();
  if (in.Peek() == '"' || in.Peek() == '\'') return ReadQuotedDotenvValue(in);
  const std::string_view raw = in.TakeRestOfLine();
  // A '#' starts a comment only after a blank, so that values like "a#b" survive.
  std::size_t end = 0;
  for (; end < raw.size(); ++end) {
    // In "a#b #c" the '#' at 1 follows 'a' and stays; the one at 4 follows a blank and ends the
    // value, which is trimmed to "a#b".
    const bool after_blank = end == 0 ? blank_before : IsBlank(raw[end - 1]);
    if (raw[end] == '#' && after_blank) break;
  }
  return std::string(Trim(raw.substr(0, end)));
}

// --- HCL ---

bool IsIdentifierStart(char c) { return IsLetter(c) || c == '_'; }
bool IsIdentifierChar(char c) { return IsIdentifierStart(c) || IsDigit(c) || c == '-'; }

// The position comes from the cursor passed in, so a caller that has already read on must pass a
// copy taken earlier.
base::Error UnsupportedHcl(const TextCursor& at, std::string_view what) {
  return LineColumnError(
      at.line(), at.column(),
      "{} (only flat \"key = value\" attributes with string, number or bool values are supported)",
      what);
}

// Skips blanks and comments, and line ends too when `across_lines`.
base::Error SkipHclFiller(TextCursor& in, bool across_lines) {
  // An empty error means success. A block comment may run over line ends even when `across_lines`
  // is false; a line comment stops before the line end, which then ends the skipping.
  while (!in.AtEnd()) {
    if (IsBlank(in.Peek()) || (across_lines && in.Peek() == '\n')) {
      in.Advance();
    } else if (in.Peek() == '#' || in.StartsWith("//")) {
      in.TakeRestOfLine();
    } else if (in.StartsWith("/*")) {
      const TextCursor start = in;
      // Both opening characters are passed first, so that the '*' of the opening cannot also serve
      // as part of the closing mark.
      in.Advance(2);
      while (!in.StartsWith("*/")) {
        if (in.AtEnd()) return LineColumnError(start.line(), start.column(), "unterminated /*");
        in.Advance();
      }
      in.Advance(2);
    } else {
      break;
    }
  }
  return {};
}

// Expects the cursor on the opening quote and leaves it just after the closing one.
base::Result<std::string> ReadHclString(TextCursor& in) {
  const TextCursor start = in;
  in.Advance();
  std::string value;
  while (true) {
    // A string must close on its own line, so a forgotten quote is reported where it opened
    // instead of swallowing the lines below.
    if (in.AtLineEnd()) {
      return base::Fail(LineColumnError(start.line(), start.column(), "unterminated string"));
    }
    const char c = in.Peek();
    if (c == '"') {
      in.Advance();
      return value;
    }
    // The doubled form has to be recognised at its first character. Were that one taken as plain
    // text, the next turn would see a template opening and refuse the string.
    if ((c == '$' || c == '%') && in.Peek(1) == c && in.Peek(2) == '{') {
      value += {c, '{'};  // "$${" and "%%{" are how HCL writes a literal "${" and "%{".
      in.Advance(3);
    } else if ((c == '$' || c == '%') && in.Peek(1) == '{') {
      // Refused, not copied, so that an unevaluated template never passes for a finished value.
      return base::Fail(UnsupportedHcl(in, "template expressions are not supported"));
    } else if (c == '\\') {
      // When the backslash is the last character of the line this is a line end or NUL, which is
      // no known escape, so the step of two below never crosses a line end.
      const char escaped = in.Peek(1);
      const auto meant = CommonEscape(escaped);
      if (!meant) {
        return base::Fail(
            LineColumnError(in.line(), in.column(), "unsupported escape character {:?}", escaped));
      }
      value += *meant;
      in.Advance(2);
    } else {
      value += c;
      in.Advance();
    }
  }
}

std::size_t CountDigits(std::string_view text, std::size_t from) {
  std::size_t count = 0;
  while (from + count < text.size() && IsDigit(text[from + count])) ++count;
  return count;
}

// A number literal: -?digits(.digits)?([eE][+-]?digits)?; integers that overflow int64 are read
// as doubles, since HCL numbers have no fixed width.
base::Result<std::optional<ConfigValue>> ReadHclNumber(TextCursor& in) {
  // The literal is measured on this slice before the cursor moves, so errors point at its start.
  const std::string_view rest = in.RestOfLine();
  std::size_t length = rest.starts_with('-') ? 1 : 0;
  const std::size_t integer_digits = CountDigits(rest, length);
  if (integer_digits == 0) return base::Fail(UnsupportedHcl(in, "expressions are not supported"));
  length += integer_digits;
  bool is_float = false;
  // The dot counts only with a digit after it. In "1." the number is 1, and ParseFlatHcl then
  // refuses the dot as text after the value.
  if (length < rest.size() && rest[length] == '.' && CountDigits(rest, length + 1) > 0) {
    length += 1 + CountDigits(rest, length + 1);
    is_float = true;
  }
  if (length < rest.size() && (rest[length] == 'e' || rest[length] == 'E')) {
    std::size_t exponent = length + 1;
    if (exponent < rest.size() && (rest[exponent] == '+' || rest[exponent] == '-')) ++exponent;
    // Length grows only if the exponent has digits. "-1.5e+3" goes from 4 to 6 + 1 = 7, while in
    // "1e" the 'e' is left over and refused by ParseFlatHcl.
    if (const std::size_t digits = CountDigits(rest, exponent); digits > 0) {
      length = exponent + digits;
      is_float = true;
    }
  }
  const std::string_view literal = rest.substr(0, length);
  const TextCursor start = in;
  in.Advance(length);
  if (!is_float) {
    // 9223372036854775808 is one too large for int64, so it falls through to ParseDouble below.
    if (const std::optional<std::int64_t> integer = ParseInt64(literal)) {
      return ConfigValue(*integer);
    }
  }
  if (const std::optional<double> number = ParseDouble(literal)) return ConfigValue(*number);
  // The literal stays out of the text: errors about a file never quote its content.
  return base::Fail(LineColumnError(start.line(), start.column(), "a number is out of range"));
}

// Picks the reader by the first character, so blanks and comments must be skipped beforehand. A
// result that holds no value is a successful null, distinct from a failure.
base::Result<std::optional<ConfigValue>> ReadHclValue(TextCursor& in) {
  if (in.AtLineEnd()) {
    return base::Fail(LineColumnError(in.line(), in.column(), "expected a value after \"=\""));
  }
  const char c = in.Peek();
  if (c == '"') return ReadHclString(in);
  if (c == '-' || IsDigit(c)) return ReadHclNumber(in);
  if (IsIdentifierStart(c)) {
    const TextCursor start = in;
    // The whole word is taken before comparing, so a name that merely begins with "true" is not
    // read as a bool.
    const std::string_view word = in.TakeWhile(IsIdentifierChar);
    if (word == "true" || word == "false") return ConfigValue(word == "true");
    if (word == "null") return std::nullopt;
    return base::Fail(UnsupportedHcl(start, "expressions are not supported"));
  }
  if (c == '[') return base::Fail(UnsupportedHcl(in, "lists are not supported"));
  if (c == '{') return base::Fail(UnsupportedHcl(in, "maps are not supported"));
  if (in.StartsWith("<<")) return base::Fail(UnsupportedHcl(in, "heredocs are not supported"));
  return base::Fail(UnsupportedHcl(in, fmt::format("unexpected {:?}", c)));
}

}  // namespace

void SetConfigValue(ConfigMap& values, std::string_view key, std::optional<ConfigValue> value) {
  std::string lowered(key);
  // Only ASCII letters change, whatever the locale; other bytes, such as those of UTF-8 sequences,
  // pass through untouched.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 'a' - 'A') : c;
  });
  if (value) {
    values.insert_or_assign(std::move(lowered), std::move(*value));
  } else {
    // A null also removes what an earlier line set: "a = 1" followed by "A = null" leaves no
    // entry.
    values.erase(lowered);
  }
}

std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      // A '\r' before '\n' adds nothing, as the '\n' is copied on the next turn: "a\r\nb\rc"
      // becomes "a\nb\nc".
      out += text[i];
    } else if (i + 1 == text.size() || text[i + 1] != '\n') {
      out += '\n';
    }
  }
  return out;
}

// The lines are slices of `text`, so it must outlive them. Empty lines in between are kept, which
// lets ParseProperties derive line numbers from the index.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    lines.push_back(rest.substr(0, end));
    // On a last line without a line end, `end` is the whole size, and end + 1 would be one too
    // many to remove.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return lines;
}

std::optional<std::int64_t> ParseInt64(std::string_view text, int base) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops quietly at the first character that does not fit, so the end is checked as
  // well; otherwise "12x" would pass as 12.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseDouble(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

base::Result<ConfigMap> ParseProperties(std::string_view text) {
  // Must live as long as `lines`, whose entries point into it.
  const std::string normalized = NormalizeLineEnds(text);
  const std::vector<std::string_view> lines = SplitLines(normalized);

  ConfigMap values;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view first = TrimLeft(lines[i], kPropertiesBlanks);
    // Comment lines never continue, even when they end in a backslash.
    if (first.empty() || first.starts_with('#') || first.starts_with('!')) continue;
    // Saved before continuation lines move i on, so errors name the line on which the property
    // starts.
    const std::size_t line_number = i + 1;
    std::string logical(first);
    while (EndsInContinuation(logical)) {
      // Removes only the continuing backslash; the even number left before it is unescaped later.
      logical.pop_back();
      // A continuation on the last line has nothing to join, so the property simply ends there.
      if (++i == lines.size()) break;
      // The joined line loses its leading blanks but is not checked for comment marks, so a '#' at
      // its start becomes part of the property.
      logical += TrimLeft(lines[i], kPropertiesBlanks);
    }
    // Splitting comes before unescaping, since afterwards an escaped separator would look like a
    // real one.
    const auto [raw_key, raw_value] = SplitProperty(logical);
    base::Result<std::string> key = UnescapeProperties(raw_key, line_number);
    if (!key) return base::Fail(key.error());
    base::Result<std::string> value = UnescapeProperties(raw_value, line_number);
    if (!value) return base::Fail(value.error());
    SetConfigValue(values, *key, std::move(*value));
  }
  return values;
}

base::Result<ConfigMap> ParseDotenv(std::string_view text) {
  const std::string normalized = NormalizeLineEnds(text);
  TextCursor in(normalized);
  ConfigMap values;
  for (; !in.AtEnd(); in.Advance()) {  // each turn ends on a line end
    in.SkipBlanks();
    if (in.AtLineEnd() || in.Peek() == '#') {
      in.TakeRestOfLine();
      continue;
    }
    const std::size_t line = in.line();
    // The first '=' or ':' wins, so "A:b=c" has the key "A" and the value "b=c".
    std::string_view key =
        Trim(in.TakeWhile([](char c) { return c != '=' && c != ':' && c != '\n'; }));
    if (in.AtLineEnd()) return base::Fail(LineError(line, "expected \"KEY=value\""));
    in.Advance();
    // The word counts as a prefix only with a blank after it: "exported=1" keeps its name, and
    // "export=1" sets a key called "export".
    if (key.starts_with("export") && key.size() > 6 && IsBlank(key[6])) key = Trim(key.substr(6));
    // A blank still inside the key means two words, as in "A B=1".
    if (key.empty() || std::any_of(key.begin(), key.end(), IsBlank)) {
      return base::Fail(LineError(line, "expected \"KEY=value\""));
    }
    base::Result<std::string> value = ReadDotenvValue(in);
    if (!value) return base::Fail(value.error());
    SetConfigValue(values, key, std::move(*value));
  }
  return values;
}

base::Result<ConfigMap> ParseFlatHcl(std::string_view text) {
  const std::string normalized = NormalizeLineEnds(text);
  TextCursor in(normalized);
  ConfigMap values;
  while (true) {
    if (base::Error error = SkipHclFiller(in, /*across_lines=*/true)) return base::Fail(error);
    // The only successful way out; it is reached between attributes, when nothing but blanks and
    // comments was left.
    if (in.AtEnd()) return values;
    if (!IsIdentifierStart(in.Peek())) {
      return base::Fail(UnsupportedHcl(in, fmt::format("unexpected {:?}", in.Peek())));
    }
    const std::string_view key = in.TakeWhile(IsIdentifierChar);
    // Line ends are not skipped here, so a bare key fails instead of pairing with an "=" on a
    // later line.
    if (base::Error error = SkipHclFiller(in, /*across_lines=*/false)) return base::Fail(error);
    if (in.Peek() != '=') {
      // Only chooses the message: a '{' later on the line suggests a block header, such as a name
      // and a label before the brace.
      const bool opens_block = in.RestOfLine().find('{') != std::string_view::npos;
      return base::Fail(UnsupportedHcl(in, opens_block
                                               ? "blocks are not supported"
                                               : fmt::format("expected \"=\" after {:?}", key)));
    }
    in.Advance();
    if (base::Error error = SkipHclFiller(in, /*across_lines=*/false)) return base::Fail(error);
    base::Result<std::optional<ConfigValue>> value = ReadHclValue(in);
    if (!value) return base::Fail(value.error());
    if (base::Error error = SkipHclFiller(in, /*across_lines=*/false)) return base::Fail(error);
    // One attribute per line: in "a = 1 b = 2" the cursor stands on 'b' here, and the whole text
    // is refused.
    if (!in.AtLineEnd()) {
      return base::Fail(
          UnsupportedHcl(in, fmt::format("unexpected {:?} after the value", in.Peek())));
    }
    SetConfigValue(values, key, std::move(*value));
  }
}

}  // namespace agentkit::config
