// The process-wide structured logger.
//
//   logger::CreateLogger(config);   // once, at the start of the run
//   logger::Warn("Restart", {{"backoff", waitTime}, {"retry", retries}});
//   logger::Error("Agent error", {{"error", err}});   // an absent error leaves the field out
//
// Each record is one line on standard output, written at once with a single write:
//   15.09.2021 09:00:28.042<TAB>warn<TAB>Restart<TAB>{"backoff": 2, "retry": 1}
// Before CreateLogger runs, records are dropped.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "agentkit/config/config.h"
#include "base/error.h"

namespace spdlog {
class logger;
}

namespace agentkit::logging {

enum class Level { Debug, Info, Warn, Error };

// A duration field, written as seconds.
struct Seconds {
  double value;
};

// One key/value pair of a record.
class Field {
 public:
  using Value =
      std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool, Seconds>;

  Field(std::string key, std::string_view text) : key_(std::move(key)), value_(std::string(text)) {}
  Field(std::string key, const char* text) : Field(std::move(key), std::string_view(text)) {}
  Field(std::string key, const std::string& text) : Field(std::move(key), std::string_view(text)) {}
  Field(std::string key, bool flag) : key_(std::move(key)), value_(flag) {}
  Field(std::string key, double number) : key_(std::move(key)), value_(number) {}
  template <std::signed_integral T>
  Field(std::string key, T number) : key_(std::move(key)), value_(std::int64_t{number}) {}
  template <std::unsigned_integral T>
  Field(std::string key, T number) : key_(std::move(key)), value_(std::uint64_t{number}) {}
  template <typename Rep, typename Period>
  Field(std::string key, std::chrono::duration<Rep, Period> duration)
      : key_(std::move(key)), value_(Seconds{std::chrono::duration<double>(duration).count()}) {}
  // The error's text; an absent error makes an empty field that is not written.
  Field(std::string key, const base::Error& error) : key_(std::move(key)) {
    if (error) value_ = error.Text();
  }

  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

using Fields = std::initializer_list<Field>;

// Receives each finished line, newline included. The default writes to standard output.
using Writer = std::function<void(std::string_view line)>;

// Builds the process logger from the configuration and writes "Starting" (and "Debug mode" in
// debug mode). Throws std::logic_error when the token or the gateway is empty: the logger is
// only ever built from a validated configuration.
void CreateLogger(const config::Config& config);
void CreateLogger(const config::Config& config, Writer writer);

bool Enabled(Level level);
void Log(Level level, std::string_view message, Fields fields = {});
inline void Debug(std::string_view message, Fields fields = {}) {
  Log(Level::Debug, message, fields);
}
inline void Info(std::string_view message, Fields fields = {}) {
  Log(Level::Info, message, fields);
}
inline void Warn(std::string_view message, Fields fields = {}) {
  Log(Level::Warn, message, fields);
}
inline void Error(std::string_view message, Fields fields = {}) {
  Log(Level::Error, message, fields);
}
void Flush();

// Puts the process logger back as it was when the guard was made. Whoever replaces the logger
// for a while (a test capturing lines into its fixture) holds one, so that no later record
// reaches a writer that is gone.
class ProcessLoggerGuard {
 public:
  ProcessLoggerGuard();
  ~ProcessLoggerGuard();
  ProcessLoggerGuard(const ProcessLoggerGuard&) = delete;
  ProcessLoggerGuard& operator=(const ProcessLoggerGuard&) = delete;

 private:
  std::shared_ptr<spdlog::logger> saved_;
  std::shared_ptr<spdlog::logger> savedDefault_;
};

// The text of one record's fields: {"a": 1, "b": "x"}; empty when no field is written.
std::string FormatFields(Fields fields);

}  // namespace agentkit::logging
