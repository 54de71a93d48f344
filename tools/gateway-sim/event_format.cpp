// Text and JSON forms of events.
#include "tools/gateway-sim/event_format.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <string_view>

namespace gatewaysim {
namespace {

// Shown on a stream's line, in this order; the secrets only as stars.
constexpr std::array<std::string_view, 6> kIdentityKeys = {
    "id", "type", "protocol_version", "controller-id", "token", "controller-secret"};

// Decides the masking for both the text line and the JSON metadata. The match is exact and
// case-sensitive, which fits gRPC metadata because its keys are lower case. A new credential key
// has to be added here or both forms print it in clear.
bool IsSecret(std::string_view key) { return key == "token" || key == "controller-secret"; }

// Brings its own two-blank separator, so callers append it directly and an empty text leaves no
// trailing blanks: "no device" becomes two blanks and the quoted text, an empty message becomes
// nothing.
std::string Quoted(const std::string& text) { return text.empty() ? "" : "  \"" + text + "\""; }

// A default-constructed time point is the epoch itself and gives 0; fractions of a millisecond are
// cut off.
std::int64_t UnixMilliseconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Credentials are masked in machine-readable output too: it ends up in files and pipelines.
nlohmann::ordered_json MetadataObject(const Metadata& metadata) {
  // Built explicitly as an object so that empty metadata prints as {} rather than null.
  auto object = nlohmann::ordered_json::object();
  // A key sent more than once keeps its first position and ends with its last value, because the
  // assignment overwrites the earlier one.
  for (const auto& [key, value] : metadata) object[key] = IsSecret(key) ? "***" : value;
  return object;
}

// The visitor behind TextLine. std::visit needs an overload for every alternative of EventDetail,
// all with the same return type, so a new event kind does not compile until it has a line here;
// that is why even the kinds that are shown unconditionally return an optional.
struct Line {
  std::optional<std::string> operator()(const StreamOpened& opened) const {
    if (opened.refused) return fmt::format("stream #{} refused", opened.stream);
    std::string identity;
    // Walks the fixed key list, not the metadata, so the order on the line does not depend on what
    // the agent sent and keys outside the list, such as user-agent, are left out.
    for (const auto key : kIdentityKeys) {
      if (const auto value = MetadataValue(opened.metadata, key)) {
        // Each pair carries its own leading blank. With the blank after "opened" in the format
        // below, this gives the two-blank gap in "stream #1 opened  id=agent-1".
        identity += fmt::format(" {}={}", key, IsSecret(key) ? "***" : *value);
      }
    }
    return fmt::format("stream #{} opened {}", opened.stream, identity);
  }
  std::optional<std::string> operator()(const StreamClosed& closed) const {
    return fmt::format("stream #{} closed  {}", closed.stream, closed.reason);
  }
  std::optional<std::string> operator()(const CommandSent& sent) const {
    return fmt::format("command #{} {}", sent.command, sent.summary);
  }
  std::optional<std::string> operator()(const AckReceived& ack) const {
    // Ack 0 answers no command; it is the agent's greeting on a new stream, so the line says so.
    const char* hello = ack.command == 0 ? "  (hello)" : "";
    return fmt::format("ack #{} {}{}{}", ack.command, ack.status, Quoted(ack.message), hello);
  }
  std::optional<std::string> operator()(const ValueReceived& value) const {
    // The error is tested first because an undecodable delta has no value, and its timestamp is
    // still 0; showing them would look like real data.
    if (!value.error.empty()) {
      return fmt::format("value  thing {}  {} undecodable: {}", value.thing, value.name,
                         value.error);
    }
    return fmt::format("value  thing {}  {} = {}  ({}, t={})", value.thing, value.name,
                       ValueText(value.value), value.type, ClockTime(value.timestamp));
  }
  std::optional<std::string> operator()(const StateReceived& state) const {
    if (!state.error.empty()) {
      return fmt::format("state  thing {}  undecodable: {}", state.thing, state.error);
    }
    return fmt::format("state  thing {}  {}{}", state.thing, state.status, Quoted(state.reason));
  }
  // The line says "event" where the JSON form of the same record has the kind "trigger".
  std::optional<std::string> operator()(const TriggerReceived& trigger) const {
    if (!trigger.error.empty()) {
      return fmt::format("event  thing {}  {} undecodable: {}", trigger.thing, trigger.name,
                         trigger.error);
    }
    return fmt::format("event  thing {}  {} = {}  (t={})", trigger.thing, trigger.name,
                       ValueText(trigger.value), ClockTime(trigger.timestamp));
  }
  std::optional<std::string> operator()(const ActionResponseReceived& response) const {
    if (!response.error.empty()) {
      return fmt::format("action thing {} {} undecodable: {}", response.thing, response.name,
                         response.error);
    }
    // An action without output holds null, which ValueText would print as the word null. The empty
    // string makes Quoted add nothing instead.
    const std::string output = response.output.is_null() ? "" : ValueText(response.output);
    return fmt::format("action thing {} {} [{}] {}{}", response.thing, response.name,
                       response.action_id, response.status, Quoted(output));
  }
  std::optional<std::string> operator()(const CommandRequestReceived& request) const {
    // The blank belongs to the name, so a request without one does not leave a double gap after
    // the thing's number.
    const std::string name = request.name.empty() ? "" : " " + request.name;
    const std::string payload =
        request.error.empty() ? request.payload.dump() : "undecodable: " + request.error;
    return fmt::format("request {} {} thing {}{} {}", request.sync ? "sync" : "async", request.type,
                       request.thing, name, payload);
  }
  // An empty optional means that no line is to be printed. Only calls answered with a failure are
  // shown, for example "call SendEventTrigger answered UNAVAILABLE "down"".
  std::optional<std::string> operator()(const CallReceived& call) const {
    if (call.answer.Ok()) return std::nullopt;
    return fmt::format("call {} answered {}", MethodName(call.method), Describe(call.answer));
  }
};

// Adds "error" only when there is one.
void AddError(nlohmann::ordered_json& object, const std::string& error) {
  if (!error.empty()) object["error"] = error;
}

// The visitor behind JsonObject, again with one overload per event kind. Each returned object must
// contain "kind", because JsonObject reads it to place it first. The other fields keep the order
// written here, since ordered_json preserves insertion order.
struct Json {
  nlohmann::ordered_json operator()(const StreamOpened& opened) const {
    return {{"kind", "stream"},        {"event", "opened"},
            {"stream", opened.stream}, {"refused", opened.refused},
            {"peer", opened.peer},     {"metadata", MetadataObject(opened.metadata)}};
  }
  nlohmann::ordered_json operator()(const StreamClosed& closed) const {
    return {{"kind", "stream"},
            {"event", "closed"},
            {"stream", closed.stream},
            {"reason", closed.reason}};
  }
  nlohmann::ordered_json operator()(const CommandSent& sent) const {
    return {{"kind", "command"},
            {"stream", sent.stream},
            {"command", sent.command},
            {"type", sent.kind},
            {"text", sent.summary}};
  }
  nlohmann::ordered_json operator()(const AckReceived& ack) const {
    nlohmann::ordered_json object = {{"kind", "ack"},
                                     {"stream", ack.stream},
                                     {"command", ack.command},
                                     {"status", ack.status},
                                     {"message", ack.message}};
    // The hello and acks that match no sent command have no kind, so the key is left out rather
    // than printed empty.
    if (!ack.command_kind.empty()) object["for"] = ack.command_kind;
    return object;
  }
  nlohmann::ordered_json operator()(const ValueReceived& value) const {
    // When decoding failed, "value" is still present as null, and AddError puts the reason at the
    // end.
    nlohmann::ordered_json object = {
        {"kind", "value"},    {"thing", value.thing},         {"name", value.name},
        {"type", value.type}, {"timestamp", value.timestamp}, {"value", value.value}};
    AddError(object, value.error);
    return object;
  }
  nlohmann::ordered_json operator()(const StateReceived& state) const {
    nlohmann::ordered_json object = {{"kind", "state"},
                                     {"thing", state.thing},
                                     {"status", state.status},
                                     {"reason", state.reason},
                                     {"timestamp", state.timestamp}};
    AddError(object, state.error);
    return object;
  }
  nlohmann::ordered_json operator()(const TriggerReceived& trigger) const {
    nlohmann::ordered_json object = {{"kind", "trigger"},
                                     {"thing", trigger.thing},
                                     {"name", trigger.name},
                                     {"timestamp", trigger.timestamp},
                                     {"value", trigger.value}};
    AddError(object, trigger.error);
    return object;
  }
  nlohmann::ordered_json operator()(const ActionResponseReceived& response) const {
    nlohmann::ordered_json object = {{"kind", "action_response"}, {"thing", response.thing},
                                     {"name", response.name},     {"action_id", response.action_id},
                                     {"status", response.status}, {"timestamp", response.timestamp},
                                     {"output", response.output}};
    AddError(object, response.error);
    return object;
  }
  nlohmann::ordered_json operator()(const CommandRequestReceived& request) const {
    nlohmann::ordered_json object = {
        {"kind", "request"},      {"mode", request.sync ? "sync" : "async"},
        {"thing", request.thing}, {"name", request.name},
        {"type", request.type},   {"payload", request.payload}};
    AddError(object, request.error);
    return object;
  }
  nlohmann::ordered_json operator()(const CallReceived& call) const {
    return {{"kind", "call"},
            {"method", MethodName(call.method)},
            {"status", StatusCodeName(call.answer.code)},
            {"message", call.answer.message},
            {"metadata", MetadataObject(call.metadata)}};
  }
};

}  // namespace

std::string ValueText(const nlohmann::json& value) {
  if (!value.is_string()) return value.dump();  // JSON escapes its own texts
  std::string text;
  for (const char c : value.get_ref<const std::string&>()) {
    // Plain char may be signed, which would make UTF-8 bytes negative and send them to the escape
    // branch. As unsigned, a byte such as 0xC3 is 195, passes the test below and is copied
    // unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      text += c;
    } else if (byte == 0) {
      text += "\\0";
    } else if (c == '\t') {
      text += "\\t";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else {
      // Two lower-case digits with a leading zero: byte 1 becomes \x01, and escape (27) becomes
      // \x1b, so the terminal does not act on it.
      text += fmt::format("\\x{:02x}", byte);
    }
  }
  return text;
}

std::string ClockTime(std::chrono::system_clock::time_point time) {
  return ClockTime(UnixMilliseconds(time));
}

std::string ClockTime(std::int64_t unix_milliseconds) {
  // Splits the stamp into whole seconds and a rest: 1700000000123 gives 1700000000 seconds here
  // and 123 for the last field below.
  const std::time_t seconds = static_cast<std::time_t>(unix_milliseconds / 1000);
  std::tm local{};
  // Writes into the local struct, unlike localtime with its shared static buffer, so threads can
  // format times concurrently. The result depends on the machine's time zone.
  localtime_r(&seconds, &local);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec,
                     unix_milliseconds % 1000);
}

std::optional<std::string> TextLine(const Event& event) { return std::visit(Line{}, event.detail); }

// Takes the per-kind fields from the visitor and rebuilds the object so that kind, sequence and
// time come first whatever the event is.
nlohmann::ordered_json JsonObject(const Event& event) {
  // Const access to a missing key is not allowed in this library, so the lookup of "kind" below
  // relies on every Json overload setting it.
  const nlohmann::ordered_json fields = std::visit(Json{}, event.detail);
  nlohmann::ordered_json object = {
      {"kind", fields["kind"]}, {"seq", event.sequence}, {"time", UnixMilliseconds(event.time)}};
  for (const auto& [key, value] : fields.items()) {
    // A field called "seq" or "time" would overwrite the envelope's entry of that name; the
    // records' own stamps therefore go under "timestamp".
    if (key != "kind") object[key] = value;
  }
  return object;
}

}  // namespace gatewaysim
