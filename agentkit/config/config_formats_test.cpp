// Tests of ParseConfigFile: every extension, key folding, value typing, and parse errors.
#include "agentkit/config/config_formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace agentkit::config {

// GoogleTest finds this printer by argument-dependent look-up, so it has to stay in the namespace
// of Structured and outside the unnamed one below. With it, a failed map comparison shows a
// readable Structured{table} or Structured{list} instead of the raw bytes of the object.
void PrintTo(const Structured& structured, std::ostream* out) {
  *out << "Structured{" << structured.kind << "}";
}

namespace {

using std::string_literals::operator""s;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;

// Structured compares by its kind text, so these must spell "table" and "list" exactly as the
// parsers do. They carry no contents: whatever a nested table or list holds is lost in the flat
// map.
const Structured kTable{"table"};
const Structured kList{"list"};

// The one map that the sample text of each format must produce. Only `debug` varies, because some
// formats yield a bool and others the text "true". The s suffix makes the literals std::string, so
// they land in the text alternative of ConfigValue.
ConfigMap AgentConfig(ConfigValue debug) {
  return {{"id", "modbus-agent-1"s},         {"token", "f3a9c1d2"s}, {"gateway", "127.0.0.1:9090"s},
          {"debug", std::move(debug)},       {"type", "modbus"s},    {"controller-id", "plant-7"s},
          {"controller-secret", "s3cr3t=="s}};
}

// Writes one configuration in the syntax of each format and expects the same map back, so a row
// passes only if comments, quotes and separators have all been stripped.
TEST(ParseConfigFile, ReadsAnAgentConfigurationInEveryFormat) {
  struct Row {
    std::vector<std::string_view> extensions;
    std::string text;
    ConfigValue debug;  // text formats have no booleans
  };
  // The samples differ in more than punctuation. The properties row uses "=", ":" and a blank as
  // separators and escapes "=" in the secret; the dotenv row has upper-case keys, an export prefix
  // and a trailing comment; the INI row puts half its keys under [DEFAULT], which must add no
  // "default." prefix to them.
  const std::vector<Row> rows = {
      {{"json"},
       R"({
  "id": "modbus-agent-1",
  "token": "f3a9c1d2",
  "gateway": "127.0.0.1:9090",
  "debug": true,
  "type": "modbus",
  "controller-id": "plant-7",
  "controller-secret": "s3cr3t=="
})",
       true},
      {{"toml"},
       R"(# Modbus agent
id = "modbus-agent-1"
token = "f3a9c1d2"
gateway = "127.0.0.1:9090"
debug = true
type = "modbus"
controller-id = "plant-7"
controller-secret = 's3cr3t=='
)",
       true},
      {{"yaml", "yml"},
       R"(# Modbus agent
id: modbus-agent-1
token: "f3a9c1d2"
gateway: 127.0.0.1:9090
debug: true
type: modbus
controller-id: plant-7
controller-secret: 's3cr3t=='
)",
       true},
      {{"properties", "props", "prop"},
       R"(# Modbus agent
id = modbus-agent-1
token: f3a9c1d2
gateway 127.0.0.1:9090
debug=true
type = modbus
controller-id = plant-7
controller-secret = s3cr3t\=\=
)",
       "true"s},
      {{"hcl"},
       R"(# Modbus agent
id                = "modbus-agent-1"
token             = "f3a9c1d2"
gateway           = "127.0.0.1:9090"
debug             = true
type              = "modbus"
controller-id     = "plant-7"
controller-secret = "s3cr3t=="
)",
       true},
      {{"dotenv", "env"},
       R"(# Modbus agent
ID=modbus-agent-1
export TOKEN="f3a9c1d2"
GATEWAY=127.0.0.1:9090
DEBUG=true  # verbose logs
TYPE=modbus
CONTROLLER-ID=plant-7
CONTROLLER-SECRET='s3cr3t=='
)",
       "true"s},
      {{"ini"},
       R"(; Modbus agent
id = modbus-agent-1
token = f3a9c1d2
gateway = 127.0.0.1:9090

[DEFAULT]
debug = true
type = modbus
controller-id = plant-7
controller-secret = s3cr3t==
)",
       "true"s},
  };

  // Gathers the extensions that the rows exercise, for the completeness check after the loops.
  std::set<std::string_view> covered;
  for (const Row& row : rows) {
    for (std::string_view extension : row.extensions) {
      SCOPED_TRACE(extension);
      covered.insert(extension);
      const base::Result<ConfigMap> values = ParseConfigFile(extension, row.text);
      // ASSERT leaves the test at once, which keeps the next line from dereferencing a Result that
      // holds an error. The rows after a failing one are therefore not run.
      ASSERT_TRUE(values.has_value()) << values.error().Text();
      EXPECT_EQ(*values, AgentConfig(row.debug));
    }
  }
  // Ties the rows to kConfigExtensions, which is a separate list from the parser table: an
  // extension added to the search list without a sample here fails the test, and so does a sample
  // for an extension that is not searched for.
  EXPECT_EQ(covered,
            std::set<std::string_view>(std::begin(kConfigExtensions), std::end(kConfigExtensions)));
}

// Keys that differ only in case are one key after folding, and document order decides between
// them. A later null counts as well: it removes the value set earlier, so {"id": "a", "ID": null}
// gives an empty map.
TEST(ParseConfigFile, LowerCasesKeysAndTheLaterSpellingWins) {
  struct Row {
    std::string_view extension;
    std::string text;
    ConfigMap expected;
  };
  // In the first INI row, the key before any section and the one under [DEFAULT] both become "id",
  // so b replaces a. Other sections prefix their keys, and the section name is folded too: Host
  // under [Modbus] becomes "modbus.host".
  const std::vector<Row> rows = {
      {"json", R"({"id": "a", "Token": "t", "ID": "b"})", {{"id", "b"s}, {"token", "t"s}}},
      {"json", R"({"id": "a", "ID": null})", {}},
      // toml++ sorts keys, and "ID" sorts before "id": the document order must win all the same.
      {"toml", "id = 'a'\nToken = 't'\nID = 'b'\n", {{"id", "b"s}, {"token", "t"s}}},
      {"yaml", "id: a\nToken: t\nID: b\n", {{"id", "b"s}, {"token", "t"s}}},
      {"yaml", "id: a\nID: ~\n", {}},
      {"properties", "id=a\nToken=t\nID=b\n", {{"id", "b"s}, {"token", "t"s}}},
      {"hcl", "id = \"a\"\nToken = \"t\"\nID = \"b\"\n", {{"id", "b"s}, {"token", "t"s}}},
      {"dotenv", "id=a\nTOKEN=t\nID=b\n", {{"id", "b"s}, {"token", "t"s}}},
      {"ini",
       "Id = a\n[DEFAULT]\nID = b\n[Modbus]\nHost = plc-1\n",
       {{"id", "b"s}, {"modbus.host", "plc-1"s}}},
      // Indented keys are common in INI sections and are keys, not continuation lines.
      {"ini",
       "[modbus]\n  host = plc-1\n  port = 502\n",
       {{"modbus.host", "plc-1"s}, {"modbus.port", "502"s}}},
      // A byte order mark is not part of the first key.
      {"properties", "\xEF\xBB\xBFid=a\n", {{"id", "a"s}}},
      {"json", "\xEF\xBB\xBF{\"id\": \"a\"}", {{"id", "a"s}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.extension << ": " << row.text);
    const base::Result<ConfigMap> values = ParseConfigFile(row.extension, row.text);
    ASSERT_TRUE(values.has_value()) << values.error().Text();
    // Compares whole maps, so a leftover key such as "ID" next to "id" fails as surely as a wrong
    // value.
    EXPECT_EQ(*values, row.expected);
  }
}

// Pins which ConfigValue alternative each spelling becomes. Properties, dotenv and INI give text
// for everything, so code that reads the map must accept both 502 and "502".
TEST(ParseConfigFile, TypesValuesAsEachFormatDoes) {
  struct Row {
    std::string_view extension;
    std::string text;
    // Keys with a null value are absent here, since the parsers leave them out.
    ConfigMap expected;
  };
  // 9223372036854775808 is 2^63, one more than an int64 holds: JSON and HCL turn it into a double,
  // while a YAML integer that does not fit stays text. In YAML 0x1F is 16 + 15 = 31 and 0o17 is 8
  // + 7 = 15, but 017 is decimal 17. The words yes and on are text, and 1.2.3 is too, because ".3"
  // is left over after the float 1.2. Quotes or a !!str tag keep a number as text.
  const std::vector<Row> rows = {
      {"json",
       R"({"int": 42, "negative": -7, "beyond_int64": 9223372036854775808, "float": 1.5,
           "exponent": 1e3, "bool": false, "string": "502", "table": {"a": {"b": 1}},
           "list": [1, 2], "null": null})",
       {{"int", std::int64_t{42}},
        {"negative", std::int64_t{-7}},
        {"beyond_int64", 9223372036854775808.0},
        {"float", 1.5},
        {"exponent", 1000.0},
        {"bool", false},
        {"string", "502"s},
        {"table", kTable},
        {"list", kList}}},
      {"toml",
       R"(int = 42
float = 1.5
bool = true
string = "502"
date = 1979-05-27
datetime = 1979-05-27T07:32:00Z
list = [1, 2]
inline = { a = 1 }
dotted.key = 1
[table]
a = 1
)",
       {{"int", std::int64_t{42}},
        {"float", 1.5},
        {"bool", true},
        {"string", "502"s},
        {"date", "1979-05-27"s},
        {"datetime", "1979-05-27T07:32:00Z"s},
        {"list", kList},
        {"inline", kTable},
        {"dotted", kTable},
        {"table", kTable}}},
      {"yaml",
       R"(true1: true
true2: True
true3: TRUE
false1: false
yes: yes
on: on
int: 42
negative: -7
plus: +7
hex: 0x1F
octal: 0o17
leading_zero: 017
beyond_int64: 99999999999999999999
float: 1.5
exponent: 1e3
fraction: .5
negative_fraction: -.5
infinity: .inf
negative_infinity: -.Inf
version: 1.2.3
quoted_int: "42"
single_quoted: '1.5'
quoted_bool: "true"
tagged: !!str 42
tilde: ~
null_word: null
null_capital: Null
null_upper: NULL
empty:
list: [a]
block_list:
  - a
table: {a: 1}
nested:
  a: 1
)",
       {{"true1", true},
        {"true2", true},
        {"true3", true},
        {"false1", false},
        {"yes", "yes"s},
        {"on", "on"s},
        {"int", std::int64_t{42}},
        {"negative", std::int64_t{-7}},
        {"plus", std::int64_t{7}},
        {"hex", std::int64_t{31}},
        {"octal", std::int64_t{15}},
        {"leading_zero", std::int64_t{17}},
        {"beyond_int64", "99999999999999999999"s},
        {"float", 1.5},
        {"exponent", 1000.0},
        {"fraction", 0.5},
        {"negative_fraction", -0.5},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"negative_infinity", -std::numeric_limits<double>::infinity()},
        {"version", "1.2.3"s},
        {"quoted_int", "42"s},
        {"single_quoted", "1.5"s},
        {"quoted_bool", "true"s},
        {"tagged", "42"s},
        {"list", kList},
        {"block_list", kList},
        {"table", kTable},
        {"nested", kTable}}},
      {"hcl",
       "int = 42\nnegative = -7\nbeyond_int64 = 9223372036854775808\nfloat = 1.5\n"
       "exponent = 1e3\nbool = false\nstring = \"502\"\nnull = null\n",
       {{"int", std::int64_t{42}},
        {"negative", std::int64_t{-7}},
        {"beyond_int64", 9223372036854775808.0},
        {"float", 1.5},
        {"exponent", 1000.0},
        {"bool", false},
        {"string", "502"s}}},
      {"properties", "port=502\ndebug=true\n", {{"port", "502"s}, {"debug", "true"s}}},
      {"dotenv", "PORT=502\nDEBUG=true\n", {{"port", "502"s}, {"debug", "true"s}}},
      {"ini", "port=502\ndebug=true\n", {{"port", "502"s}, {"debug", "true"s}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.extension);
    const base::Result<ConfigMap> values = ParseConfigFile(row.extension, row.text);
    ASSERT_TRUE(values.has_value()) << values.error().Text();
    // Variants are equal only when they hold the same alternative, so an int64 42 does not pass
    // for the double 42.0 or the text "42".
    EXPECT_EQ(*values, row.expected);
  }
}

// NaN is unequal even to itself, so it cannot sit in the expected maps of the typing test and is
// checked by its type and std::isnan instead.
TEST(ParseConfigFile, YamlNanIsADouble) {
  for (std::string_view spelling : {".nan", ".NaN", ".NAN"}) {
    SCOPED_TRACE(spelling);
    const base::Result<ConfigMap> values =
        ParseConfigFile("yaml", fmt::format("n: {}\n", spelling));
    ASSERT_TRUE(values.has_value()) << values.error().Text();
    // std::get throws when the variant holds another type, so this has to stop the test first.
    ASSERT_TRUE(std::holds_alternative<double>(values->at("n")));
    EXPECT_TRUE(std::isnan(std::get<double>(values->at("n"))));
  }
}

// An empty file is a valid configuration with no keys, except in JSON, whose grammar demands a
// value. Looping over kConfigExtensions brings new formats under this rule automatically.
TEST(ParseConfigFile, EmptyTextsGiveEmptyMapsExceptInJson) {
  for (std::string_view extension : kConfigExtensions) {
    SCOPED_TRACE(extension);
    const base::Result<ConfigMap> values = ParseConfigFile(extension, "");
    if (extension == "json") {
      EXPECT_FALSE(values.has_value());
    } else {
      ASSERT_TRUE(values.has_value()) << values.error().Text();
      EXPECT_TRUE(values->empty());
    }
  }
}

TEST(ParseConfigFile, MalformedTextSaysWhatAndWhere) {
  struct Row {
    std::string_view extension;
    std::string text;
    // A matcher rather than a string, so that a row can pin a whole message with Eq, or with
    // HasSubstr just the part that matters, leaving the rest of a library's wording free.
    Matcher<std::string> error;
  };
  const std::vector<Row> rows = {
      {"json", "{\"id\": \"a\",\n \"token\": }", HasSubstr("parse error at line 2, column 11")},
      {"json", "{\"id\": \"a\"", HasSubstr("unexpected end of input")},
      {"json", "[\"id\"]", Eq("the top level of a JSON configuration must be an object"s)},
      {"json", "{\"id\": \"\xC3\x28\"}", HasSubstr("invalid string: ill-formed UTF-8 byte")},
      {"toml", "id = 'a'\ntoken = \n", HasSubstr("line 2, column 9: ")},
      {"toml", "id = 'a'\nid = 'b'\n", HasSubstr("line 2, column 6: ")},
      {"yaml", "id: a\ntoken: [b, c\n", HasSubstr("line 3, column 1: end of sequence flow")},
      {"yaml", "id: a\n  token: b\n", HasSubstr("line 2, column 8: ")},
      {"yaml", "deep: " + std::string(5000, '['), HasSubstr("levels deep")},
      {"yaml", "- id\n- token\n",
       Eq("line 1, column 1: the top level of a YAML configuration must be a map"s)},
      {"yaml", "? [id]\n: a\n",
       Eq("line 1, column 3: a key must be a plain scalar, not null, a list or a map"s)},
      {"properties", "id=a\ntoken=\\u12\n", Eq("line 2: malformed \\uXXXX escape"s)},
      {"hcl", "id = \"a\"\nagent {\n}\n", HasSubstr("line 2, column 7: blocks are not supported")},
      {"dotenv", "ID=a\nnot a pair\n", Eq("line 2: expected \"KEY=value\""s)},
      {"ini", "id = a\n[modbus\nhost = h\n",
       Eq("line 2: expected \"key = value\" or \"[section]\""s)},
      {"ini", "id = a\njust a word\n", Eq("line 2: expected \"key = value\" or \"[section]\""s)},
      {"ini", "id = a\ntoken = " + std::string(300, 'x') + "\n",
       Eq("line 2: longer than the 199 characters an INI line may have"s)},
      {"ini", "id = a\ntoken = x\0y\n"s, Eq("line 2: unexpected NUL character"s)},
      {"ini", "[" + std::string(50, 's') + "]\n",
       Eq("line 1: section names may have at most 49 characters"s)},
  };
  for (const Row& row : rows) {
    // Cuts the text short because one row holds 5000 brackets.
    SCOPED_TRACE(testing::Message() << row.extension << ": " << row.text.substr(0, 60));
    const base::Result<ConfigMap> values = ParseConfigFile(row.extension, row.text);
    ASSERT_FALSE(values.has_value());
    EXPECT_THAT(values.error().Text(), row.error);
  }
}

// The file may hold the token: an error says what and where, never what the file says there.
TEST(ParseConfigFile, ErrorsNeverQuoteTheFile) {
  // A marker that no parser message would contain by itself, so finding "SECRET" in an error
  // proves that file text leaked into it.
  const std::string secret = "tok-SECRET-4711";
  // Each row breaks the syntax in or right after the value, where a parser is most likely to quote
  // what it read. The long HCL number has no marker; its run of nines plays that part and is what
  // the "999" check looks for.
  const std::vector<std::pair<std::string_view, std::string>> rows = {
      {"json", "{\"token\": \"" + secret},
      {"json", "{\"token\": " + secret + "}"},
      {"json", "{\"token\": \"" + secret + "\n\"}"},
      {"toml", "token = " + secret + "\n"},
      {"toml", "token = \"" + secret + "\n"},
      {"yaml", "token: [" + secret + "\n"},
      {"hcl", "token = " + secret + "\n"},
      {"hcl", "token = \"" + secret + "\n"},
      {"hcl", "token = 1" + std::string(400, '9') + "e99999\n"},
      {"properties", "token=" + secret + "\\u12\n"},
      {"dotenv", "TOKEN=\"" + secret + "\n"},
      {"ini", "token = " + secret + "\0\n"s},
  };
  for (const auto& [extension, text] : rows) {
    SCOPED_TRACE(testing::Message() << extension << ": " << text.substr(0, 40));
    const base::Result<ConfigMap> values = ParseConfigFile(extension, text);
    ASSERT_FALSE(values.has_value());
    EXPECT_THAT(values.error().Text(), Not(HasSubstr("SECRET")));
    EXPECT_THAT(values.error().Text(), Not(HasSubstr("999")));
  }
}

// Extensions are matched exactly, without a leading dot and in lower case, although keys ignore
// case. The caller has to normalise the extension first.
TEST(ParseConfigFile, RefusesUnknownExtensions) {
  for (std::string_view extension : {"xml", "", "JSON", ".json"}) {
    SCOPED_TRACE(extension);
    const base::Result<ConfigMap> values = ParseConfigFile(extension, "id = a");
    ASSERT_FALSE(values.has_value());
    EXPECT_EQ(values.error().Text(), fmt::format("Unsupported Config Type \"{}\"", extension));
  }
}

// Configuration files come from operators and will be fuzzed: deep nesting, stray bytes and huge
// numbers must come back as values or errors, never as a crash or an exception.
TEST(ParseConfigFile, SurvivesHostileText) {
  // Deep enough that a parser recursing once per bracket without a limit could exhaust the stack,
  // which would end the test process instead of failing an expectation.
  const std::string deep_open(100'000, '[');
  const std::string deep_list = deep_open + std::string(100'000, ']');
  struct Row {
    std::string_view extension;
    std::string text;
    // Whether the text is accepted. Either outcome is fine as behaviour; the column records which
    // one each format has.
    bool parses;
  };
  // JSON accepts the deep list because its reader only counts depth, but refuses bare brackets
  // since the top level must be an object. A 1 with 400 zeros exceeds the largest double, about
  // 1.8e308: JSON, TOML and HCL report an error, while YAML keeps it as text. The INI row fails on
  // line length.
  const std::vector<Row> rows = {
      {"json", "{\"deep\": " + deep_list + "}", true},
      {"json", deep_open, false},
      {"json", "{\"n\": 1" + std::string(400, '0') + "}", false},
      {"json", "{\"bytes\": \"\xFF\xFE\x00\"}"s, false},
      {"toml", "deep = " + deep_list, false},
      {"toml", "n = 1" + std::string(400, '0'), false},
      {"toml", "bytes = \"\xFF\xFE\"", false},
      {"yaml", "deep: " + deep_list, false},
      {"yaml", "deep: " + std::string(100'000, '{'), false},
      {"yaml", "n: 1" + std::string(400, '0'), true},
      {"hcl", "n = 1" + std::string(400, '0'), false},
      {"hcl", "n = 1e999", false},
      {"hcl", "\xFF\xFE = 1", false},
      {"properties", deep_open + "\xFF\x00\\", true},
      {"dotenv", "\xFF\x00", false},
      {"ini", deep_open, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.extension << ": " << row.text.substr(0, 40));
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its own,
    // and the result is needed afterwards.
    base::Result<ConfigMap> values;
    ASSERT_NO_THROW(values = ParseConfigFile(row.extension, row.text));
    // On a mismatch the message shows the parser's error, or "parsed" when text that should have
    // been refused went through.
    EXPECT_EQ(values.has_value(), row.parses)
        << (values ? std::string("parsed") : values.error().Text());
  }
}

}  // namespace
}  // namespace agentkit::config
