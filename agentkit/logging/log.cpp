// The process logger on spdlog: our own line layout, and a sink that hands each finished line to
// the writer in one piece under the sink's lock.
#include "agentkit/logging/log.h"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace agentkit::logging {
namespace {

// Null until CreateLogger runs. Each user loads its own shared_ptr, so a logger replaced during a
// call lives until that call is finished.
std::atomic<std::shared_ptr<spdlog::logger>> processLogger;

spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  // Reached only by a value outside the enumerators, which counts as an error.
  return spdlog::level::err;
}

// spdlog names the warning level "warning"; operators' tools expect "warn".
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = "error";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        name = "debug";
        break;
      case spdlog::level::info:
        name = "info";
        break;
      case spdlog::level::warn:
        name = "warn";
        break;
      default:
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones the custom flags when it clones the pattern formatter that holds them.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }
};

class WriterSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WriterSink(Writer writer) : writer_(std::move(writer)) {}

 protected:
  // base_sink calls this with its mutex held, so lines from several threads reach the writer one
  // after another. A writer must not log through the same logger, or it would lock that mutex
  // twice.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    writer_(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}  // every line is written as soon as it is logged

 private:
  Writer writer_;
};

void WriteToStandardOutput(std::string_view line) {
  while (!line.empty()) {
    // write may take only part of the line: of 100 bytes it may accept 60, and the loop then goes
    // on with the other 40.
    const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken standard output is not the caller's problem
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The JSON library adds the quotes and escapes. With its default handler, text that is not UTF-8
// would throw; here the bad bytes become U+FFFD.
void AppendQuoted(std::string& out, std::string_view text) {
  out += nlohmann::json(std::string(text))
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// JSON has no literal for NaN or the infinities, so they are written as quoted strings.
void AppendNumber(std::string& out, double number) {
  if (std::isnan(number)) {
    out += "\"NaN\"";
  } else if (std::isinf(number)) {
    out += number > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", number);
  }
}

void AppendValue(std::string& out, const Field::Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const {}
    void operator()(const std::string& text) const { AppendQuoted(out, text); }
    void operator()(std::int64_t number) const {
      fmt::format_to(std::back_inserter(out), "{}", number);
    }
    void operator()(std::uint64_t number) const {
      fmt::format_to(std::back_inserter(out), "{}", number);
    }
    void operator()(double number) const { AppendNumber(out, number); }
    void operator()(bool flag) const { out += flag ? "true" : "false"; }
    void operator()(Seconds seconds) const { AppendNumber(out, seconds.value); }
  };
  std::visit(Visitor{out}, value);
}

}  // namespace

// An empty `out` means that no field has been written yet, which decides between the opening brace
// and a comma. A skipped first field therefore leaves no stray comma: an absent "a" and b = 1 give
// {"b": 1}.
std::string FormatFields(Fields fields) {
  std::string out;
  for (const Field& field : fields) {
    if (std::holds_alternative<std::monostate>(field.value())) continue;
    out += out.empty() ? "{" : ", ";
    AppendQuoted(out, field.key());
    out += ": ";
    AppendValue(out, field.value());
  }
  if (!out.empty()) out += "}";
  return out;
}

void CreateLogger(const config::Config& config) { CreateLogger(config, WriteToStandardOutput); }

void CreateLogger(const config::Config& config, Writer writer) {
  // Checked before anything is built, so a refused configuration leaves the current logger in
  // place.
  if (config.token.empty() || config.gateway.empty()) {
    throw std::logic_error("no agent configuration applied");
  }
  auto sink = std::make_shared<WriterSink>(std::move(writer));
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local,
                                                               std::string("\n"));
  // The flag has to be added before set_pattern, which compiles the pattern and looks up %* at
  // that moment.
  formatter->add_flag<LevelName>('*').set_pattern("%d.%m.%Y %H:%M:%S.%e\t%*\t%v");
  sink->set_formatter(std::move(formatter));

  auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
  logger->set_level(config.debug ? spdlog::level::debug : spdlog::level::info);
  spdlog::set_default_logger(logger);
  processLogger.store(std::move(logger));

  // Has to follow the store: Info goes through processLogger and would otherwise use the previous
  // logger or drop the record.
  Info("Starting", {{"address", config.gateway}});
  Debug("Debug mode");
}

bool Enabled(Level level) {
  const auto logger = processLogger.load();
  return logger && logger->should_log(ToSpdlog(level));
}

void Log(Level level, std::string_view message, Fields fields) {
  const auto logger = processLogger.load();
  // Tested before the fields are formatted, so a suppressed record costs no text building.
  if (!logger || !logger->should_log(ToSpdlog(level))) return;
  std::string payload(message);
  const std::string formatted = FormatFields(fields);
  if (!formatted.empty()) {
    payload += '\t';
    payload += formatted;
  }
  // Passed as a finished string, not as a format string, so the braces of the fields are not read
  // as placeholders.
  logger->log(ToSpdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
}

ProcessLoggerGuard::ProcessLoggerGuard()
    : saved_(processLogger.load()), savedDefault_(spdlog::default_logger()) {}

// Both loggers are put back because CreateLogger replaces both. If there was no process logger
// before, records are dropped again.
ProcessLoggerGuard::~ProcessLoggerGuard() {
  processLogger.store(saved_);
  spdlog::set_default_logger(savedDefault_);
}

// WriterSink holds nothing back, so with it this has no effect.
void Flush() {
  if (const auto logger = processLogger.load()) logger->flush();
}

}  // namespace agentkit::logging
