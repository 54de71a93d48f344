// Tests of the hand-written readers: properties, dotenv and flat HCL.
#include "agentkit/config/flat_formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agentkit::config {
namespace {

using std::string_literals::operator""s;

// One input text and the complete map it must give. The whole map is compared, so a key too many
// fails a row just as a missing one does.
struct ParsedRow {
  std::string text;
  // Values are written with their type: `"1"s` is text and `std::int64_t{1}` a number, which sets
  // the untyped readers apart from HCL.
  ConfigMap expected;
};

struct ErrorRow {
  std::string text;
  // The full message with its position, compared exactly, so rewording a parser message means
  // changing these rows too.
  std::string error;
};

// Takes the parser as a function pointer so that the three formats share one loop. A refused row
// leaves this function at the ASSERT, since `*values` has no map to read then, and the rows after
// it don't run. A wrong map only fails its own row.
void ExpectParses(base::Result<ConfigMap> (*parse)(std::string_view),
                  const std::vector<ParsedRow>& rows) {
  for (const ParsedRow& row : rows) {
    SCOPED_TRACE(row.text);
    const base::Result<ConfigMap> values = parse(row.text);
    ASSERT_TRUE(values.has_value()) << values.error().Text();
    EXPECT_EQ(*values, row.expected);
  }
}

// The mirror of ExpectParses: the ASSERT guards the call of `error()`, and a text that parses
// unexpectedly ends the table there.
void ExpectErrors(base::Result<ConfigMap> (*parse)(std::string_view),
                  const std::vector<ErrorRow>& rows) {
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.text);
    const base::Result<ConfigMap> values = parse(row.text);
    ASSERT_FALSE(values.has_value());
    EXPECT_EQ(values.error().Text(), row.error);
  }
}

// A key ends at the first '=', ':' or blank, where tab and form feed count as blanks. Blanks
// around that one separator are dropped: in "k = = v" the first '=' is the separator and "= v" is
// left. Blanks at the end of a value stay. A key alone gets the empty string, and "\n", "\r" and
// "\r\n" each end a line.
TEST(ParseProperties, SeparatorsAndBlanks) {
  ExpectParses(ParseProperties,
               {
                   {"a=1\nb:2\nc 3\nd = 4\ne\t:\t5\nf\f=\f6",
                    {{"a", "1"s}, {"b", "2"s}, {"c", "3"s}, {"d", "4"s}, {"e", "5"s}, {"f", "6"s}}},
                   // Only the first separator counts; the rest belong to the value.
                   {"url = http://host:9090/a=b", {{"url", "http://host:9090/a=b"s}}},
                   {"k = = v", {{"k", "= v"s}}},
                   {"k v w", {{"k", "v w"s}}},
                   {"bare\nempty=\n", {{"bare", ""s}, {"empty", ""s}}},
                   {"   indented = yes", {{"indented", "yes"s}}},
                   {"trailing = kept  ", {{"trailing", "kept  "s}}},
                   {"a=1\r\nb=2\rc=3\r\n", {{"a", "1"s}, {"b", "2"s}, {"c", "3"s}}},
               });
}

// Joining drops the backslash, the line end and the leading blanks of the next line. What counts
// is whether the run of trailing backslashes is odd: three of them before the line end give one
// literal backslash and a continuation, so the text becomes `a\b`. A lone backslash at the end of
// the input just disappears.
TEST(ParseProperties, CommentsAndContinuations) {
  ExpectParses(
      ParseProperties,
      {
          {"# comment\n! comment\n   # indented comment\n\n  \nk=v", {{"k", "v"s}}},
          {"k=v # not a comment", {{"k", "v # not a comment"s}}},
          {"k=one, \\\n    two, \\\n\tthree", {{"k", "one, two, three"s}}},
          // A continued line may look like a comment; it is still part of the value.
          {"k=a\\\n# b", {{"k", "a# b"s}}},
          // A comment line does not continue, even when it ends in a backslash.
          {"# c \\\nk=v", {{"k", "v"s}}},
          // An even number of trailing backslashes is escaped backslashes, no continuation.
          {"k=a\\\\\nnext=1", {{"k", "a\\"s}, {"next", "1"s}}},
          {"k=a\\\\\\\n b", {{"k", "a\\b"s}}},
          {"k=end\\", {{"k", "end"s}}},
      });
}

// Raw strings, so the parser sees the backslashes itself. An unknown escape loses its backslash
// (`\q` is q), and an escaped blank or separator stays part of the key. Two surrogates join into
// one character: D83D and DE00 give 10000 + 3D * 400 + 200 = 1F600, all in hex.
TEST(ParseProperties, Escapes) {
  ExpectParses(ParseProperties, {
                                    {R"(k=a\tb\nc\rd\fe\\f)", {{"k", "a\tb\nc\rd\fe\\f"s}}},
                                    {R"(k=\q\#\!\ x)", {{"k", "q#! x"s}}},
                                    {R"(my\ key\:\=x = v)", {{"my key:=x", "v"s}}},
                                    {R"(k=caf\u00e9 \u20AC)", {{"k", "caf\u00e9 \u20ac"s}}},
                                    {R"(k=\uD83D\uDE00)", {{"k", "\U0001F600"s}}},
                                });
  ExpectErrors(ParseProperties, {
                                    {"a=1\nk=\\u12", "line 2: malformed \\uXXXX escape"},
                                    {"k=\\u00G1", "line 1: malformed \\uXXXX escape"},
                                    {"k=\\uD83D", "line 1: unpaired surrogate in \\uXXXX escape"},
                                    {"k=\\uDE00x", "line 1: unpaired surrogate in \\uXXXX escape"},
                                    {"a=1\nk=x\\\ny\\u1", "line 2: malformed \\uXXXX escape"},
                                });
}

// Keys come out in lower case, and unquoted values lose the blanks on both sides. `export` is
// dropped only as a word of its own, so `exported` stays a key. `$HOME` is kept as written, not
// expanded.
TEST(ParseDotenv, LinesAndValues) {
  ExpectParses(ParseDotenv,
               {
                   {"A=1\nexport B=2\nC: 3\n  D = 4  \nE=\n",
                    {{"a", "1"s}, {"b", "2"s}, {"c", "3"s}, {"d", "4"s}, {"e", ""s}}},
                   {"# comment\n\n   # indented\nA=1\r\nB=2\r\n", {{"a", "1"s}, {"b", "2"s}}},
                   // A '#' starts a comment only after a blank.
                   {"A=x # comment\nB=x#y\nC= #only a comment\nD=#x",
                    {{"a", "x"s}, {"b", "x#y"s}, {"c", ""s}, {"d", "#x"s}}},
                   {"URL=http://host:9090/?a=b", {{"url", "http://host:9090/?a=b"s}}},
                   {"HOME_DIR=$HOME/x", {{"home_dir", "$HOME/x"s}}},
                   {"exported=1", {{"exported", "1"s}}},
               });
}

// Single quotes keep everything literally, while double quotes decode \n, \t, \" and \\. An
// unknown escape such as \d keeps its backslash here, unlike in properties. Both blanks and line
// ends inside the quotes belong to the value.
TEST(ParseDotenv, Quotes) {
  ExpectParses(ParseDotenv,
               {
                   {R"(A='lit $X \n # "q"')", {{"a", R"(lit $X \n # "q")"s}}},
                   {R"(A="x\ny\"z\\w\t")", {{"a", "x\ny\"z\\w\t"s}}},
                   {R"(A="keep \d")", {{"a", R"(keep \d)"s}}},
                   {"A=\"  padded  \"  # comment", {{"a", "  padded  "s}}},
                   {"A=\"first\nsecond\"\nB=2", {{"a", "first\nsecond"s}, {"b", "2"s}}},
                   {"A=\"a # b\"", {{"a", "a # b"s}}},
               });
  ExpectErrors(ParseDotenv, {
                                {"A=1\nB=\"open\nC=3\n", "line 2: unterminated quoted value"},
                                {"A='open", "line 1: unterminated quoted value"},
                                {"A=\"x\" y", "line 1: unexpected text after the closing quote"},
                                {"A=\"x\ny\" z", "line 2: unexpected text after the closing quote"},
                            });
}

TEST(ParseDotenv, LinesThatAreNotPairs) {
  ExpectErrors(ParseDotenv, {
                                {"A=1\njust words\n", "line 2: expected \"KEY=value\""},
                                {"A=1\n\n=value\n", "line 3: expected \"KEY=value\""},
                                {"TWO WORDS=x", "line 1: expected \"KEY=value\""},
                                {"export", "line 1: expected \"KEY=value\""},
                            });
}

// The literal decides the type: digits alone give an int64, a fraction or exponent a double. A
// whole number too large for int64 falls back to double, as 1e22 does, instead of failing. A null
// leaves its key out of the map, and `$${` and `%%{` stand for a literal `${` and `%{`.
TEST(ParseFlatHcl, AttributesCommentsAndLiterals) {
  ExpectParses(ParseFlatHcl,
               {
                   {"# hash\n// slashes\n/* block\n   over lines */\nid = \"a\" # trailing\n"
                    "port = 502 // trailing\nx = /* inline */ true /* after */\n",
                    {{"id", "a"s}, {"port", std::int64_t{502}}, {"x", true}}},
                   {"controller-id = \"c-1\"\n_private = false\n",
                    {{"controller-id", "c-1"s}, {"_private", false}}},
                   {"s = \"q\\\"b\\\\n\\nt\\t\"", {{"s", "q\"b\\n\nt\t"s}}},
                   {"s = \"$${literal} %%{also}\"", {{"s", "${literal} %{also}"s}}},
                   {"n = -12\nf = 0.25\ne = -2.5E-3\nbig = 10000000000000000000000",
                    {{"n", std::int64_t{-12}}, {"f", 0.25}, {"e", -2.5e-3}, {"big", 1e22}}},
                   {"gone = null\nkept = 1", {{"kept", std::int64_t{1}}}},
                   {"a=1\r\nb=2\r\n", {{"a", std::int64_t{1}}, {"b", std::int64_t{2}}}},
               });
}

// What the reader can't represent is refused with a position, not skipped. Columns count from 1
// and point at the offending token: in "agent {" the brace is column 7. `service "web" {` and `id
// "a"` begin alike, so the error depends on whether a brace follows the label.
TEST(ParseFlatHcl, RefusesAllButFlatAttributes) {
  // Ends the messages for input outside the flat subset. The last five rows go without it: there
  // the attribute form is accepted, but its value, a string or a comment is broken or out of
  // range.
  const std::string only_flat =
      " (only flat \"key = value\" attributes with string, number or bool values are supported)";
  ExpectErrors(
      ParseFlatHcl,
      {
          {"id = \"a\"\nagent {\n  id = \"b\"\n}",
           "line 2, column 7: blocks are not supported" + only_flat},
          {"service \"web\" {\n}", "line 1, column 9: blocks are not supported" + only_flat},
          {"ports = [502, 503]", "line 1, column 9: lists are not supported" + only_flat},
          {"agent = { id = 1 }", "line 1, column 9: maps are not supported" + only_flat},
          {"text = <<EOF\nx\nEOF", "line 1, column 8: heredocs are not supported" + only_flat},
          {"n = 1 + 2", "line 1, column 7: unexpected '+' after the value" + only_flat},
          {"id = var.agent_id", "line 1, column 6: expressions are not supported" + only_flat},
          {"n = -x", "line 1, column 5: expressions are not supported" + only_flat},
          {"id = \"${var.x}\"",
           "line 1, column 7: template expressions are not supported" + only_flat},
          {"\"id\" = 1", "line 1, column 1: unexpected '\"'" + only_flat},
          {"id \"a\"", "line 1, column 4: expected \"=\" after \"id\"" + only_flat},
          {"id =\nx = 1", "line 1, column 5: expected a value after \"=\""},
          {"id = \"open\nx = 1", "line 1, column 6: unterminated string"},
          {"id = \"\\q\"", "line 1, column 7: unsupported escape character 'q'"},
          {"x = 1\n/* never closed", "line 2, column 1: unterminated /*"},
          {"n = 1e999", "line 1, column 5: a number is out of range"},
      });
}

}  // namespace
}  // namespace agentkit::config
