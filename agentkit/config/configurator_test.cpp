/*
 * Exercises loading and decoding of the configuration from end to end, with real files in a
 * scratch directory but a fake environment and command line. A test usually fills env_, calls
 * Start to build a new Configurator with bound options, may load a file, and then checks the
 * Config or the exact error text. Each Start discards the earlier loader along with its file
 * values, so one test can run several independent cases. The environment map and the directory are
 * the state that carries over between those cases, and they are reset only by assigning or by
 * using another directory.
 */
#include "agentkit/config/configurator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agentkit/utils/fixed_errors.h"
#include "base/testing/scratch_directory.h"

namespace agentkit::config {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Files in a directory of the test's own.
class TempDir : public base::testing::ScratchDirectory {
 public:
  TempDir() : ScratchDirectory("configurator") {}
  std::string path() const { return Path().string(); }
};

// The start-up sequence of the program, with a fake environment and command line.
class ConfiguratorTest : public ::testing::Test {
 protected:
  // Options are parsed before they are bound, because binding copies their values and changed
  // flags. No file is loaded here, so tests do that themselves, after this call.
  void Start(std::vector<const char*> args = {}) {
    // The lookup reads env_ through this at the time of each call and does not copy the map, so
    // the fixture has to outlive the configurator's use of it.
    configurator_ = NewConfigurator([this](const std::string& name) -> std::optional<std::string> {
      const auto found = env_.find(name);
      if (found == env_.end()) return std::nullopt;
      return found->second;
    });
    // A fresh set drops the values and changed flags of an earlier Start in the same test.
    options_ = OptionSet();
    BaseArguments(options_);
    MetricsArguments(options_);
    Loader& loader = configurator_->Settings();
    loader.SetEnvPrefix("modbus");
    loader.AutomaticEnv();
    // These defaults mean that type and gateway have a value in each test that does not override
    // them, so only id and token remain to be supplied.
    loader.SetDefault("type", std::string("modbus.tcp"));
    loader.SetDefault("gateway", std::string("127.0.0.1:9090"));
    // The parser gets its arguments in the form main does, with the program name first.
    args.insert(args.begin(), "modbus-tcp");
    std::ostringstream out, err;
    // A failure here returns from Start only, not from the test that called it; it also skips the
    // binding below.
    ASSERT_FALSE(options_.Parse(static_cast<int>(args.size()), args.data(), out, err)) << err.str();
    loader.BindOptions(options_);
  }

  std::map<std::string, std::string> env_;
  OptionSet options_;
  std::shared_ptr<Configurator> configurator_;
  TempDir dir_;
};

// No file is loaded, which shows that the file is optional; type and gateway come from the
// defaults. Comparing the whole record also checks that the other fields stay at their initial
// values.
TEST_F(ConfiguratorTest, IdAndTokenFromTheEnvironmentAreEnough) {
  env_ = {{"MODBUS_ID", "agent-1"}, {"MODBUS_TOKEN", "t0k"}};
  Start();
  const auto config = configurator_->AgentConfig();
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(
      *config,
      (Config{.id = "agent-1", .type = "modbus.tcp", .token = "t0k", .gateway = "127.0.0.1:9090"}));
}

TEST_F(ConfiguratorTest, OptionBeatsEnvironmentBeatsFileBeatsDefault) {
  // The three variables pair up with the expectations below: id is also on the command line, token
  // is also in the file, and gateway is empty.
  env_ = {{"MODBUS_ID", "from-env"}, {"MODBUS_TOKEN", "env-token"}, {"MODBUS_GATEWAY", ""}};
  // The key is written as "ID" on purpose: a file's keys match whatever their case.
  const std::string file = dir_.Write("agent.json", R"({
    "ID": "from-file", "token": "file-token", "gateway": "10.0.0.1:9090", "debug": true})");
  Start({"--id", "from-option"});
  ASSERT_FALSE(configurator_->LoadConfigFile(file));
  const auto config = configurator_->AgentConfig();
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->id, "from-option");
  EXPECT_EQ(config->token, "env-token");
  EXPECT_EQ(config->gateway, "10.0.0.1:9090");  // an empty variable counts as absent
  EXPECT_TRUE(config->debug);
}

// The metrics address, off by default, comes from the option, the environment or the file.
TEST_F(ConfiguratorTest, TheMetricsAddressIsOffUnlessGiven) {
  // Each Start below adds or removes one source: nothing, then the file alone, then option and
  // environment together, then the environment alone.
  env_ = {{"MODBUS_ID", "a"}, {"MODBUS_TOKEN", "t"}};
  Start();
  EXPECT_EQ(configurator_->AgentConfig()->metrics, "");
  Start();
  ASSERT_FALSE(configurator_->LoadConfigFile(dir_.Write("m.toml", "metrics = \"127.0.0.1:9102\"")));
  EXPECT_EQ(configurator_->AgentConfig()->metrics, "127.0.0.1:9102");
  env_["MODBUS_METRICS"] = "127.0.0.1:9103";
  // The option's 9104 wins over the variable's 9103. The next Start has no arguments, so the
  // variable shows through.
  Start({"--metrics", "127.0.0.1:9104"});
  EXPECT_EQ(configurator_->AgentConfig()->metrics, "127.0.0.1:9104");
  Start();
  EXPECT_EQ(configurator_->AgentConfig()->metrics, "127.0.0.1:9103");
}

TEST_F(ConfiguratorTest, AGatewayAddressThatCannotWorkIsRefusedNamingIt) {
  struct Row {
    std::string gateway;
    std::string why;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {"127.0.0.1:9090", ""},
      {"gateway.plant.local:9090", ""},
      {"[::1]:9090", ""},
      {"http://127.0.0.1:9090", "a scheme is no part of it (give host:port)"},
      {"127.0.0.1:9090/api", "a path is no part of it (give host:port)"},
      {"127.0.0.1", "it has no port (give host:port)"},
      {"[::1]", "it has no port (give host:port)"},
      {":9090", "it has no host (give host:port)"},
      {"127.0.0.1:", "its port is not a number from 1 to 65535"},
      {"127.0.0.1:nine", "its port is not a number from 1 to 65535"},
      {"127.0.0.1:0", "its port is outside 1..65535"},
      {"127.0.0.1:65536", "its port is outside 1..65535"},
      // gRPC's own target names.
      {"dns:///127.0.0.1:9090", ""},
      {"dns:127.0.0.1:9090", ""},
      {"dns://8.8.8.8/gateway.plant.local:9090", ""},
      {"ipv4:127.0.0.1:9090", ""},
      {"ipv4:127.0.0.1:9090,127.0.0.2:9091", ""},
      {"ipv6:[::1]:9090", ""},
      {"unix:///run/gateway.sock", ""},
      {"unix:gateway.sock", ""},
      {"unix:", "the socket's path is missing"},
      {"dns:///127.0.0.1", "it has no port (give host:port)"},
      {"dns:///127.0.0.1:9090/api", "a path is no part of it (give host:port)"},
      {"ipv4:127.0.0.1:9090,127.0.0.1:0", "its port is outside 1..65535"},
      {"ipv4:127.0.0.1", "it has no port (give host:port)"},
      {"xds:///gateway", "a scheme is no part of it (give host:port)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gateway);
    // The address goes in through the environment, so it overrides the default of the fixture, and
    // id and token are set so that the address is the only thing left to refuse.
    env_ = {{"MODBUS_ID", "a"}, {"MODBUS_TOKEN", "t"}, {"MODBUS_GATEWAY", row.gateway}};
    Start();
    const auto config = configurator_->AgentConfig();
    if (row.why.empty()) {
      EXPECT_TRUE(config) << config.error().Text();
    } else {
      ASSERT_FALSE(config);
      // The message quotes the address as given, including the prefix such as "dns:" that is cut
      // off before the host and port are checked.
      EXPECT_EQ(config.error().Text(),
                "gateway address \"" + row.gateway + "\" cannot work: " + row.why);
    }
  }
}

TEST_F(ConfiguratorTest, TheFileReadAndItsUnknownKeysAreKnown) {
  env_ = {{"MODBUS_ID", "a"}, {"MODBUS_TOKEN", "t"}};
  Start();
  // Without a loaded file the path is empty, which is how a caller can tell that none was read.
  EXPECT_EQ(configurator_->AgentConfig()->configFile, "");
  const std::string file =
      dir_.Write("agent.yaml", "gatway: 10.0.0.1:9090\ncontroller-id: c\ndebug: true\nzz: 1\n");
  Start();
  ASSERT_FALSE(configurator_->LoadConfigFile(file));
  const auto config = configurator_->AgentConfig();
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->configFile, file);
  // "controller-id" is missing from this list although no option or default set here has it,
  // because AgentConfig passes its own names as known too. The misspelt "gatway" and "zz" are in
  // neither group.
  EXPECT_EQ(config->unknownKeys, (std::vector<std::string>{"gatway", "zz"}));
  EXPECT_EQ(config->gateway, "127.0.0.1:9090");  // the misspelt key changed nothing
}

// The same rule as in the precedence test, but without a file, so the lookup passes the empty
// variable and ends at the default.
TEST_F(ConfiguratorTest, EmptyEnvironmentVariableKeepsTheDefault) {
  env_ = {{"MODBUS_ID", "a"}, {"MODBUS_TOKEN", "t"}, {"MODBUS_GATEWAY", ""}};
  Start();
  EXPECT_EQ(configurator_->AgentConfig()->gateway, "127.0.0.1:9090");
}

TEST_F(ConfiguratorTest, ControllerKeysComeFromTheEnvironmentOnlyWhenTheFileNamesThem) {
  // The hyphen stays in the variable's name, since only the case of a key is changed.
  env_ = {{"MODBUS_ID", "a"},
          {"MODBUS_TOKEN", "t"},
          {"MODBUS_CONTROLLER-ID", "env-controller"},
          {"MODBUS_CONTROLLER-SECRET", "env-secret"}};
  Start();
  auto config = configurator_->AgentConfig();
  // Both variables are set, yet have no effect, because no option, default or file has named their
  // keys so far.
  EXPECT_EQ(config->controllerId, "");
  EXPECT_EQ(config->controllerSecret, "");

  ASSERT_FALSE(
      configurator_->LoadConfigFile(dir_.Write("agent.yaml", "controller-id: file-controller\n")));
  config = configurator_->AgentConfig();
  // Naming the key in the file makes it known, and then the environment outranks the file's own
  // value. The secret is still not named, so its variable stays unused.
  EXPECT_EQ(config->controllerId, "env-controller");
  EXPECT_EQ(config->controllerSecret, "");
}

TEST_F(ConfiguratorTest, RequiredFieldsAreCheckedInOrder) {
  struct Row {
    std::map<std::string, std::string> env;
    base::Error expected;
  };
  // The first row lacks both id and token and expects the id error, which fixes the order of the
  // checks. Type and gateway have defaults from Start and so cannot be missing here.
  const std::vector<Row> rows = {
      {{}, utils::ErrMissingId},
      {{{"MODBUS_TOKEN", "t"}}, utils::ErrMissingId},
      {{{"MODBUS_ID", "a"}}, utils::ErrMissingToken},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected.Text());
    env_ = row.env;
    Start();
    const auto config = configurator_->AgentConfig();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), row.expected);
  }
}

TEST_F(ConfiguratorTest, EmptyTypeOrGatewayInTheFileIsMissing) {
  env_ = {{"MODBUS_ID", "a"}, {"MODBUS_TOKEN", "t"}};
  Start();
  // An empty value in the file is found before the default and hides it, unlike an empty
  // environment variable, which is skipped.
  ASSERT_FALSE(configurator_->LoadConfigFile(dir_.Write("agent.json", R"({"gateway": ""})")));
  EXPECT_EQ(configurator_->AgentConfig().error(), utils::ErrMissingGateway);
}

TEST_F(ConfiguratorTest, DecodingIsLenientButRefusesNonsense) {
  struct Row {
    std::string debug;
    std::optional<bool> expected;  // nothing: a decoding error
  };
  // Values arrive as text from the environment, so this checks the accepted spellings, not the
  // conversion of numbers. An empty value is not among them, since it would be skipped before
  // decoding.
  const std::vector<Row> rows = {{"true", true}, {"1", true},      {"T", true},
                                 {"0", false},   {"False", false}, {"yes", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.debug);
    env_ = {{"MODBUS_ID", "a"}, {"MODBUS_TOKEN", "t"}, {"MODBUS_DEBUG", row.debug}};
    Start();
    const auto config = configurator_->AgentConfig();
    if (row.expected) {
      ASSERT_TRUE(config);
      EXPECT_EQ(config->debug, *row.expected);
    } else {
      ASSERT_FALSE(config);
      // The error quotes the rejected value, so the text tells the user what to change.
      EXPECT_EQ(config.error().Text(),
                "cannot decode 'debug': expected a truth value (true, false, 1 or 0), got \"yes\"");
    }
  }
}

// A number too large to stand for a text or a truth value is a decoding error that does not
// quote it, never a conversion with an undefined result.
TEST_F(ConfiguratorTest, NumbersBeyondSixtyFourBitsAreRefused) {
  struct Row {
    std::string file;
    std::string text;
    std::string error;
  };
  const std::string beyond = "got a number that is not finite or lies beyond 64 bits";
  // The limit is about 9.22e18 in either direction, so -1e19 lies just beyond it, while .nan and
  // .inf are not finite at all.
  const std::vector<Row> rows = {
      {"a.yaml", "id: 1e30\n", "cannot decode 'id': expected a text, " + beyond},
      {"b.yaml", "id: .nan\n", "cannot decode 'id': expected a text, " + beyond},
      {"c.json", R"({"id": -1e19})", "cannot decode 'id': expected a text, " + beyond},
      {"d.yaml", "debug: .inf\n",
       "cannot decode 'debug': expected a truth value (true, false, 1 or 0), " + beyond},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    // No id is set here, because a variable would outrank the id in the file. The row for debug
    // therefore has no id either, and still expects the decoding error, since decoding comes
    // before the check for missing fields.
    env_ = {{"MODBUS_TOKEN", "t"}};
    Start();
    ASSERT_FALSE(configurator_->LoadConfigFile(dir_.Write(row.file, row.text)));
    const auto config = configurator_->AgentConfig();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().Text(), row.error);
  }
}

TEST_F(ConfiguratorTest, NumbersInTheFileBecomeTextAndTablesAreRefused) {
  env_ = {{"MODBUS_TOKEN", "t"}};
  Start();
  ASSERT_FALSE(configurator_->LoadConfigFile(dir_.Write("a.json", R"({"id": 42})")));
  // The whole number comes out as "42", without a fraction.
  EXPECT_EQ(configurator_->AgentConfig()->id, "42");

  Start();
  ASSERT_FALSE(configurator_->LoadConfigFile(dir_.Write("b.json", R"({"id": {"x": 1}})")));
  // A table has no text form, so the message names its kind and does not show its content.
  EXPECT_EQ(configurator_->AgentConfig().error().Text(),
            "cannot decode 'id': expected a text, got a table");
}

TEST_F(ConfiguratorTest, FileSearchByNameAndExtension) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> files;
    std::string path;        // relative to the directory, or "bare:" for a name without directory
    std::string expectedId;  // empty: not found
  };
  // In the row for "agent", the file of that name exists but has no extension to tell its format,
  // so the search runs and finds "agent.ini". In the row for "agent.toml.toml" no such file
  // exists; removing ".toml" twice leaves "agent", and the search finds "agent.toml".
  const std::vector<Row> rows = {
      {{{"agent.yaml", "id: yaml"}}, "agent.yaml", "yaml"},
      // the named file wins over an earlier extension in the search order
      {{{"agent.yaml", "id: yaml"}, {"agent.json", R"({"id": "json"})"}}, "agent.yaml", "yaml"},
      // a named file that is not there is searched for in every format
      {{{"agent.json", R"({"id": "json"})"}}, "agent.yaml", "json"},
      // a name without extension is looked up with each extension added
      {{{"agent", "id = plain"}, {"agent.ini", "id = ini"}}, "agent", "ini"},
      // every occurrence of the extension is removed from the name
      {{{"agent.toml", "id = \"toml\""}}, "agent.toml.toml", "toml"},
      {{{"agent.env", "ID=dotenv"}}, "agent.env", "dotenv"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // A directory for each row keeps the files of one row from being found by the search of the
    // next.
    TempDir dir;
    for (const auto& [name, text] : row.files) dir.Write(name, text);
    // Only the token is set, so the id shows which file was read.
    env_ = {{"MODBUS_TOKEN", "t"}};
    Start();
    ASSERT_FALSE(configurator_->LoadConfigFile(dir.path() + "/" + row.path));
    EXPECT_EQ(configurator_->AgentConfig()->id, row.expectedId);
  }
}

TEST_F(ConfiguratorTest, NotFoundNamesTheConfigurationAndTheDirectories) {
  Start();
  // A path without a slash gives an empty directory, which is not added to the search list, hence
  // the empty brackets. The named file itself is still tried first, relative to the working
  // directory.
  EXPECT_EQ(configurator_->LoadConfigFile("agent.json").Text(),
            "Config File \"agent\" Not Found in \"[]\"");
  // The "/./" checks that directories are normalised before they are reported: the expected text
  // ends in "/sub". The directory need not exist to be added. The second call replaces the name
  // set by the first.
  const std::string missing = dir_.path() + "/sub/./missing.yaml";
  EXPECT_EQ(configurator_->LoadConfigFile(missing).Text(),
            "Config File \"missing\" Not Found in \"[" + dir_.path() + "/sub]\"");
}

TEST_F(ConfiguratorTest, WrongAgentTypeIsRefusedUnlessTheEnvironmentSetsTheType) {
  const std::string file = dir_.Write("agent.json", R"({"type": "opcua"})");
  Start();
  // The expected type is the default, read before the file was loaded; the file then outranks that
  // default, and the two differ.
  EXPECT_EQ(configurator_->LoadConfigFile(file).Text(),
            "opcua is the wrong agent type. The agent type must be: modbus.tcp");

  // The variable outranks both the default and the file, so the type is "custom" before and after
  // loading and the check compares it with itself. The file's "opcua" has no effect.
  env_ = {{"MODBUS_TYPE", "custom"}};
  Start();
  EXPECT_FALSE(configurator_->LoadConfigFile(file));
  EXPECT_EQ(configurator_->Settings().GetString("type"), "custom");

  Start();
  EXPECT_FALSE(configurator_->LoadConfigFile(dir_.Write("ok.json", R"({"type": "modbus.tcp"})")));
}

TEST_F(ConfiguratorTest, ParseErrorsNameTheFile) {
  // One malformed text for each of three formats: an object cut short, a key without a value and
  // an unclosed list.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"broken.json", "{\"id\": "}, {"broken.toml", "id = "}, {"broken.yaml", "id: [a"}}) {
    SCOPED_TRACE(name);
    Start();
    const std::string path = dir_.Write(name, text);
    const base::Error err = configurator_->LoadConfigFile(path);
    // Only the start is compared, because the rest is the wording of the parser.
    EXPECT_THAT(err.Text(), StartsWith("While parsing config: " + path + ": "));
  }
}

TEST_F(ConfiguratorTest, AnExistingFileWithAKnownExtensionIsReadAsNamed) {
  // Four files share the directory, so falling back to the search by name could pick a different
  // one; the ids tell them apart.
  dir_.Write("agent.json", R"({"id": "from-json"})");
  const std::string yaml = dir_.Write("agent.yaml", "id: from-yaml\n");
  const std::string doubled = dir_.Write("agent.yaml.yaml", "id: from-doubled\n");
  // The name is nothing but its extension, so it is read directly as YAML, where the search would
  // have no name left to look for.
  const std::string hidden = dir_.Write(".yaml", "id: from-hidden\n");
  for (const auto& [path, id] : std::vector<std::pair<std::string, std::string>>{
           {yaml, "from-yaml"}, {doubled, "from-doubled"}, {hidden, "from-hidden"}}) {
    SCOPED_TRACE(path);
    env_ = {{"MODBUS_TOKEN", "t"}};
    Start();
    ASSERT_FALSE(configurator_->LoadConfigFile(path));
    EXPECT_EQ(configurator_->AgentConfig()->id, id);
    // The recorded path is the one passed in, not one rebuilt from directory, name and extension.
    EXPECT_EQ(configurator_->AgentConfig()->configFile, path);
  }
}

TEST_F(ConfiguratorTest, VersionAndConfigFileStayReadableAfterTheFileIsLoaded) {
  // The entry reads both before loading the file; loading must not change what they read.
  const std::string file = dir_.Write("agent.yaml", "id: from-file\nversion: false\n");
  env_ = {{"MODBUS_TOKEN", "t"}};
  Start({"--version", "--config-file", file.c_str()});
  EXPECT_TRUE(configurator_->Settings().GetBool("version"));
  // "config-file" is an ordinary key once the options are bound, so the path to load can be read
  // through the same loader that will load it.
  EXPECT_EQ(configurator_->Settings().GetString("config-file"), file);
  ASSERT_FALSE(configurator_->LoadConfigFile(file));
  EXPECT_TRUE(configurator_->Settings().GetBool("version"));
  EXPECT_EQ(configurator_->Settings().GetString("config-file"), file);
  const auto config = configurator_->AgentConfig();
  ASSERT_TRUE(config) << config.error().Text();
  // The id option was not given, so its own default does not hide the file's value.
  EXPECT_EQ(config->id, "from-file");
}

}  // namespace
}  // namespace agentkit::config
