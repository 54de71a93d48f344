// The tools' shared command line: the help's layout, and what each outcome of a parse prints and
// returns.
#include "tools/common/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <sstream>

namespace toolcommon {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Runs the shared command-line setup on a sample program and compares what it prints and returns
// with exact text or substrings. Program registers the options on a fresh app and binds them to a
// Settings object that the calling test owns, so Settings has to outlive the app. HelpText and
// VersionBlock return strings that are checked directly, while Parse writes to string streams so
// that the two output channels can be told apart.
struct Settings {
  std::string listen = "127.0.0.1:9090";
  std::string scenario;
  std::string certificate;
  std::string key;
  bool json = false;
  bool table = false;
};

// A small program with every kind of option the help has to show.
std::unique_ptr<CLI::App> Program(Settings& settings) {
  // The description opens the help, while the second argument is the name used in the usage line
  // and in front of error messages.
  auto app = std::make_unique<CLI::App>("sample: a program that shows the help's layout", "sample");
  UseToolConventions(*app);
  app->add_option("--listen", settings.listen, "Address to serve on")
      ->option_text("host:port")
      ->capture_default_str()
      ->envname("SAMPLE_LISTEN");
  // Without capture_default_str the help shows no default for this option.
  app->add_option("--scenario", settings.scenario,
                  "A scenario to play; this text is long enough that it has to go on over more "
                  "than one line of the help, each of them indented to the option column")
      ->option_text("file");
  // Name and placeholder take 39 characters after an indent of 6, well past the description column
  // at 27, so the help must put the description on a line of its own.
  auto* certificate = app->add_option("--tls-certificate-with-a-long-name", settings.certificate,
                                      "Serve TLS with this certificate")
                          ->option_text("file");
  auto* key =
      app->add_option("--tls-key", settings.key, "The certificate's key")->option_text("file");
  // The dependency runs one way: the certificate requires the key, but the key may be given alone,
  // so only the certificate's help line carries a "needs" note.
  certificate->needs(key);
  auto* json = app->add_flag("--json", settings.json, "Print JSON");
  // CLI11 records an exclusion on both options, which is why the help shows "not with" on --json
  // as well although it is declared once here.
  app->add_flag("--table", settings.table, "Show a table")->excludes(json);
  app->footer("Typed commands:\n  help   this list\n");
  return app;
}

// The whole text is compared, so a change of spacing, wrapping or order fails. The help and
// version options come last even though UseToolConventions adds its setup before the program's own
// options.
TEST(ToolHelp, OpensWithWhatTheProgramIsAndListsEachOptionWithItsDefault) {
  Settings settings;
  const auto app = Program(settings);
  EXPECT_EQ(HelpText(*app),
            "sample: a program that shows the help's layout\n"
            "Usage: sample [options]\n"
            "\n"
            "Options:\n"
            "      --listen host:port   Address to serve on (default: 127.0.0.1:9090) (variable "
            "SAMPLE_LISTEN)\n"
            "      --scenario file      A scenario to play; this text is long enough that it has "
            "to go on over\n"
            "                           more than one line of the help, each of them indented to "
            "the option\n"
            "                           column\n"
            "      --tls-certificate-with-a-long-name file\n"
            "                           Serve TLS with this certificate (needs --tls-key)\n"
            "      --tls-key file       The certificate's key\n"
            "      --json               Print JSON (default: off) (not with --table)\n"
            "      --table              Show a table (default: off) (not with --json)\n"
            "  -h, --help               Print this help and exit\n"
            "      --version            Print the version block and exit\n"
            "\n"
            "Typed commands:\n"
            "  help   this list\n");
}

// Only the shape is checked, because the values differ between builds. MatchesRegex has to match
// the entire block, so an extra line would fail too.
TEST(ToolVersion, IsModbusTcpsVersionBlock) {
  EXPECT_THAT(VersionBlock(), MatchesRegex("Version : v[0-9]+\\.[0-9]+\\.[0-9]+\n"
                                           "Commit  : [0-9a-z]+\n"
                                           "Built   : [0-9]{2}\\.[0-9]{2}\\.[0-9]{4} "
                                           "[0-9]{2}:[0-9]{2}:[0-9]{2}\n"));
}

TEST(ToolParse, PrintsAndReturnsWhatEachOutcomeNeeds) {
  struct Row {
    // Arguments without the program name, which the loop puts in front.
    std::vector<const char*> args;
    std::optional<int> status;
    std::string out;  // a substring; empty: nothing printed
    std::string err;  // the same
  };
  // The last row gives both flags, and the message names --json first although the exclusion was
  // declared on --table.
  const std::vector<Row> rows = {
      {{}, std::nullopt, "", ""},
      {{"--listen", "127.0.0.1:0"}, std::nullopt, "", ""},
      {{"--help"}, 0, "sample: a program that shows the help's layout\nUsage: sample", ""},
      {{"-h"}, 0, "Options:\n", ""},
      {{"--version"}, 0, "Version : v", ""},
      {{"--nope"},
       2,
       "",
       "sample: The following argument was not expected: --nope\n"
       "Run with --help for the options.\n"},
      {{"--json", "--table"}, 2, "", "sample: --json excludes --table\n"},
  };
  for (const auto& row : rows) {
    // front() on an empty vector is undefined, so the row without arguments gets a label of its
    // own.
    SCOPED_TRACE(row.args.empty() ? "(none)" : row.args.front());
    // A new Settings and app for each row keep the flags set by one row from reaching the next.
    Settings settings;
    const auto app = Program(settings);
    std::vector<const char*> argv = {"sample"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(Parse(*app, static_cast<int>(argv.size()), argv.data(), out, err), row.status);
    // Every string contains the empty string, so HasSubstr would accept anything here; only an
    // exact comparison proves that nothing was printed.
    if (row.out.empty()) {
      EXPECT_EQ(out.str(), "");
    } else {
      EXPECT_THAT(out.str(), HasSubstr(row.out));
    }
    if (row.err.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_THAT(err.str(), HasSubstr(row.err));
    }
  }
}

TEST(ToolParse, TakesTheOptionsValues) {
  Settings settings;
  const auto app = Program(settings);
  const std::vector<const char*> argv = {"sample", "--listen=127.0.0.1:0", "--json"};
  std::ostringstream out;
  std::ostringstream err;
  // The values mean something only after a parse that lets the program go on, so a different
  // status ends the test here.
  ASSERT_EQ(Parse(*app, static_cast<int>(argv.size()), argv.data(), out, err), std::nullopt);
  EXPECT_EQ(settings.listen, "127.0.0.1:0");
  EXPECT_TRUE(settings.json);
}

}  // namespace
}  // namespace toolcommon
