// The agent as an operator monitors it: a real Prometheus server scrapes the real binary while it
// polls a device, promtool finds nothing wrong with the page, and the dashboard and alert rules
// that the package ships use only metric names the agent serves, so a renamed metric cannot
// silently empty a panel or mute an alert. Without Prometheus installed the tests that need it
// skip and say so.
#include <fmt/format.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/scratch_directory.h"
#include "modbus/testing/test_support.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/http_get.h"

namespace {

namespace fs = std::filesystem;
using modbus::SimulatedDevice;
using tests::kWait;

constexpr const char* kNotInstalled =
    " is not installed: scripts/setup.sh installs Debian's package prometheus";

std::uint16_t PortIn(const std::string& text, const std::regex& pattern) {
  std::smatch found;
  if (!std::regex_search(text, found, pattern)) return 0;
  return static_cast<std::uint16_t>(std::stoi(found[1]));
}

std::string UrlEncoded(const std::string& text) {
  std::string encoded;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return encoded;
}

// The metric names of a page in the text format, histogram series (_bucket, ...) included.
std::set<std::string> ServedNames(const std::string& page) {
  std::set<std::string> names;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

// Every string under `key` anywhere in `node`.
void CollectStrings(const nlohmann::json& node, const std::string& key,
                    std::vector<std::string>& into) {
  if (node.is_object()) {
    for (const auto& [name, value] : node.items()) {
      if (name == key && value.is_string()) into.push_back(value.get<std::string>());
      CollectStrings(value, key, into);
    }
  } else if (node.is_array()) {
    for (const auto& element : node) CollectStrings(element, key, into);
  }
}

std::vector<std::string> DashboardExpressions(const fs::path& file) {
  std::ifstream in(file);
  const auto dashboard = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (dashboard.is_discarded()) ADD_FAILURE() << file << " is not valid JSON";
  std::vector<std::string> expressions;
  // Panels' queries are "expr"; a templating variable's query is its "definition".
  CollectStrings(dashboard, "expr", expressions);
  CollectStrings(dashboard, "definition", expressions);
  return expressions;
}

std::vector<std::string> RuleExpressions(const fs::path& file) {
  std::vector<std::string> expressions;
  for (const auto& group : YAML::LoadFile(file.string())["groups"]) {
    for (const auto& rule : group["rules"]) expressions.push_back(rule["expr"].as<std::string>());
  }
  return expressions;
}

using base::testing::ScratchDirectory;

class Prometheus : public tests::AgentEndToEnd {
 protected:
  // An agent with its metrics endpoint on a free port, polling one device.
  void SetUp() override {
    AgentEndToEnd::SetUp();
    StartAgent("", {{"MODBUS_METRICS", "127.0.0.1:0"}});
    ConnectDevice(device_);
    ASSERT_TRUE(StateAfter(1, "online", 0));
    ASSERT_TRUE(agent_->WaitForOutput("/metrics\n")) << agent_->Out();
    metricsPort_ = PortIn(agent_->Out(), std::regex("Metrics : http://127\\.0\\.0\\.1:([0-9]+)/"));
    ASSERT_NE(metricsPort_, 0) << agent_->Out();
  }

  std::string Scrape() const { return tests::HttpGet("127.0.0.1", metricsPort_, "/metrics"); }

  // A Prometheus server scraping the agent every second under the job "modbus-tcp", stopped with
  // the test; its port once it has scraped the agent, 0 when it did not come up.
  std::uint16_t StartPrometheus() {
    const fs::path config = scratch_.Path() / "prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n"
                          << "scrape_configs:\n  - job_name: modbus-tcp\n"
                          << "    static_configs:\n      - targets: ['127.0.0.1:" << metricsPort_
                          << "']\n";
    prometheus_ = std::make_unique<base::testing::ChildProcess>(
        PROMETHEUS_BINARY,
        base::testing::ProcessOptions{
            .args = {"--config.file=" + config.string(),
                     "--storage.tsdb.path=" + (scratch_.Path() / "data").string(),
                     "--web.listen-address=127.0.0.1:0"}});
    const std::regex listening("msg=\"Listening on\" address=127\\.0\\.0\\.1:([0-9]+)");
    if (!prometheus_->WaitForErrorMatching(
            [&](const std::string& log) { return std::regex_search(log, listening); }, kWait)) {
      ADD_FAILURE() << prometheus_->Err();
      return 0;
    }
    const std::uint16_t port = PortIn(prometheus_->Err(), listening);
    // The first scrape that reached the agent.
    EXPECT_TRUE(
        modbus::WaitUntil([&] { return Query(port, "up{job=\"modbus-tcp\"}") == 1; }, kWait))
        << prometheus_->Err();
    return port;
  }

  void TearDown() override {
    if (prometheus_) {
      prometheus_->Signal(SIGTERM);
      EXPECT_EQ(prometheus_->Wait(), 0) << prometheus_->Err();
    }
    AgentEndToEnd::TearDown();
  }

  // The value of an instant query's one sample, or nothing while it has none.
  static std::optional<double> Query(std::uint16_t port, const std::string& promql) {
    const auto answer = nlohmann::json::parse(
        tests::HttpGet("127.0.0.1", port, "/api/v1/query?query=" + UrlEncoded(promql)), nullptr,
        /*allow_exceptions=*/false);
    if (answer.is_discarded() || answer.value("status", "") != "success") return std::nullopt;
    const auto& result = answer["data"]["result"];
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  SimulatedDevice device_;
  std::uint16_t metricsPort_ = 0;
  ScratchDirectory scratch_;
  std::unique_ptr<base::testing::ChildProcess> prometheus_;
};

TEST_F(Prometheus, ScrapesTheAgentAndSeesItsReadCounterGrow) {
  if (std::string(PROMETHEUS_BINARY).empty()) GTEST_SKIP() << "prometheus" << kNotInstalled;
  const std::uint16_t port = StartPrometheus();
  ASSERT_NE(port, 0);
  const std::string reads = "modbus_device_reads_total{job=\"modbus-tcp\",thing_id=\"1\"}";
  std::optional<double> first;
  ASSERT_TRUE(modbus::WaitUntil([&] { return (first = Query(port, reads)).has_value(); }, kWait));
  EXPECT_TRUE(modbus::WaitUntil([&] { return Query(port, reads) > first; }, kWait))
      << "the reads stayed at " << *first;
}

// Each device's state is one series per state, 1 for the state last reported: an online device
// beside one registered and never connected (offline) and one whose connect was refused (error).
TEST_F(Prometheus, ScrapesEachDevicesStateByThingAndState) {
  if (std::string(PROMETHEUS_BINARY).empty()) GTEST_SKIP() << "prometheus" << kNotInstalled;
  Execute(gatewaysim::ThingCommand(2));
  std::string closed;
  {
    const SimulatedDevice gone;
    closed = gone.Address();
  }
  Execute(gatewaysim::ThingCommand(3));
  nlohmann::json refused = Settings(device_);
  refused["address"] = closed;
  ASSERT_EQ(Execute(gatewaysim::ConfigCommand(3, refused)).status, "SUCCESS");
  EXPECT_EQ(Execute(gatewaysim::ActionCommand(3, "connect", "act-3")).status, "FAILURE");
  ASSERT_TRUE(StateAfter(3, "error", 0));

  const std::uint16_t port = StartPrometheus();
  const std::map<std::string, std::string> expected = {
      {"1", "online"}, {"2", "offline"}, {"3", "error"}};
  for (const auto& [thing, current] : expected) {
    for (const char* state : {"online", "warning", "error", "offline"}) {
      SCOPED_TRACE(fmt::format("thing {} {}", thing, state));
      const std::string series = fmt::format(
          "modbus_device_state{{job=\"modbus-tcp\",thing_id=\"{}\",state=\"{}\"}}", thing, state);
      EXPECT_TRUE(modbus::WaitUntil(
          [&] { return Query(port, series) == (state == current ? 1.0 : 0.0); }, kWait));
    }
  }
  const std::string interval =
      "modbus_device_poll_interval_seconds{job=\"modbus-tcp\",thing_id=\"3\"}";
  EXPECT_EQ(Query(port, interval), 0.05) << "the configured rate, though it never connected";
  EXPECT_TRUE(Query(port, "modbus_device_last_cycle_age_seconds{thing_id=\"3\"}").has_value())
      << "the age since it was added";
}

TEST_F(Prometheus, PromtoolFindsNothingToCorrectInAPage) {
  if (std::string(PROMTOOL_BINARY).empty()) GTEST_SKIP() << "promtool" << kNotInstalled;
  const fs::path page = scratch_.Path() / "page.txt";
  std::ofstream(page) << Scrape();
  ASSERT_GT(fs::file_size(page), 0u);
  const auto check = base::testing::RunProcess(
      PROMTOOL_BINARY, {.args = {"check", "metrics"}, .input = page.string()});
  EXPECT_EQ(check.exitStatus, 0);
  EXPECT_EQ(check.out + check.err, "");
}

TEST_F(Prometheus, ShippedDashboardAndRulesUseOnlyNamesTheAgentServes) {
  const std::set<std::string> served = ServedNames(Scrape());
  ASSERT_TRUE(served.count("modbus_device_reads_total")) << "no device in the page";
  const fs::path shipped = PROMETHEUS_FILES;
  const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
      {"dashboard.json", DashboardExpressions(shipped / "dashboard.json")},
      {"alerts.yml", RuleExpressions(shipped / "alerts.yml")},
  };
  const std::regex name("\\bmodbus_[a-z0-9_]+");
  for (const auto& [file, expressions] : files) {
    SCOPED_TRACE(file);
    EXPECT_GE(expressions.size(), 5u);
    for (const std::string& expression : expressions) {
      SCOPED_TRACE(expression);
      int names = 0;
      for (std::sregex_iterator it(expression.begin(), expression.end(), name), end; it != end;
           ++it, ++names) {
        EXPECT_TRUE(served.count(it->str())) << it->str() << " is not served";
      }
      // Prometheus's own `up` is the one other series an expression may rest on.
      EXPECT_TRUE(names > 0 || expression.find("up{job=\"modbus-tcp\"}") != std::string::npos);
    }
  }
}

// The README's metrics table and the man page list exactly the agent's own names on the page, so
// that neither can drift from what is served.
TEST_F(Prometheus, TheReadmeAndTheManPageListEveryMetricServed) {
  std::set<std::string> served;
  const std::regex histogramSeries("_(bucket|sum|count)$");
  for (const std::string& name : ServedNames(Scrape())) {
    if (name.rfind("modbus_", 0) == 0) served.insert(std::regex_replace(name, histogramSeries, ""));
  }
  ASSERT_TRUE(served.count("modbus_device_state")) << "no device in the page";
  const std::regex listed("`(modbus_[a-z0-9_]+)`");
  std::ifstream readme(README_FILE);
  std::set<std::string> inReadme;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("| `modbus_", 0) != 0) continue;  // the metrics table's rows
    for (std::sregex_iterator it(line.begin(), line.end(), listed), end; it != end; ++it) {
      inReadme.insert((*it)[1]);
    }
  }
  EXPECT_EQ(inReadme, served);
  std::ifstream page(MAN_PAGE_FILE);
  const std::string manPage((std::istreambuf_iterator<char>(page)), {});
  for (const std::string& name : served) {
    EXPECT_NE(manPage.find(name), std::string::npos) << name << " is not in the man page";
  }
}

}  // namespace
