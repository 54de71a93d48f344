// Updating and rendering the --table view.
#include "tools/gateway-sim/live_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <variant>

#include "gateway/gateway.pb.h"
#include "tools/gateway-sim/commands.h"
#include "tools/gateway-sim/event_format.h"
#include "tools/gateway-sim/json_values.h"

namespace gatewaysim {
namespace {

// Long values (lists, structs) would push the other columns off the screen.
constexpr std::size_t kValueWidth = 40;
// Continuation lines of a wrapped thing line start under its state; of a note, after its time.
constexpr std::size_t kThingIndent = 4;
// Twelve characters of clock text plus the two spaces that RenderTable puts after it; a change to
// either must change this too.
constexpr std::size_t kNoteIndent = 14;
// The least room a continuation line keeps for text; a narrower terminal gets no indent.
constexpr std::size_t kMinWrapRoom = 20;
constexpr const char* kPromptHint =
    "type: write THING PROPERTY VALUE | action THING NAME | help   (Ctrl-C stops)";

// Finds the row by name or appends one, so rows keep the order in which they became known. The
// reference points into the thing's vector: finish with it before another property is added to
// that thing, since growth may move the rows.
PropertyRow& Property(ThingRow& thing, const std::string& name) {
  auto found = std::ranges::find(thing.properties, name, &PropertyRow::name);
  if (found != thing.properties.end()) return *found;
  return thing.properties.emplace_back(PropertyRow{.name = name});
}

// A missing key gives an empty string, which callers take as nothing to show. Going through JSON
// lets a number serve as well: slaveId 1 becomes the text "1".
std::string TextMember(const google::protobuf::Struct& fields, const std::string& key) {
  const auto found = fields.fields().find(key);
  if (found == fields.fields().end()) return "";
  return ValueText(ToJson(found->second));
}

// Commands take effect here when they are sent; an ack only raises a count. Indexing the map
// creates the thing, so a config or property shows even if no thing command came first.
void ApplyCommand(TableModel& model, const gateway::AgentCommand& command) {
  switch (command.data_case()) {
    case gateway::AgentCommand::kThing: {
      auto& thing = model.things[command.thing().id().thingid()];
      // A thing command without a name leaves the known one standing.
      if (const auto name = TextMember(command.thing().attributes(), "name"); !name.empty()) {
        thing.name = name;
      }
      break;
    }
    case gateway::AgentCommand::kConfig: {
      const auto& settings = command.config().value();
      const auto unit = TextMember(settings, "slaveId");
      model.things[command.config().id().thingid()].address =
          TextMember(settings, "address") + (unit.empty() ? "" : " unit " + unit);
      break;
    }
    case gateway::AgentCommand::kProperty: {
      const auto& id = command.property().id();
      // Only the type is set: a property defined again keeps its place, its value and its
      // read-only mark.
      Property(model.things[id.thingid()], id.name()).type =
          DataTypeName(command.property().type());
      break;
    }
    case gateway::AgentCommand::kDelete: {
      const auto& id = command.delete_().id();
      // A delete without a property name means the whole thing. The other branch looks the thing
      // up with find, because indexing would create a thing just to delete from it.
      if (id.name().empty()) {
        model.things.erase(id.thingid());
      } else if (const auto thing = model.things.find(id.thingid()); thing != model.things.end()) {
        std::erase_if(thing->second.properties,
                      [&](const PropertyRow& row) { return row.name == id.name(); });
      }
      break;
    }
    default:
      break;
  }
}

// The visitor for an event's detail, with one overload for each kind. A new alternative in the
// variant needs an overload here before std::visit compiles. It holds references, so it must not
// outlive the Apply call that makes it.
struct Applier {
  TableModel& model;
  const Event& event;

  void operator()(const StreamOpened& opened) const {
    if (opened.refused) {
      Note(model, event.time, *TextLine(event));
      return;
    }
    model.stream = opened.stream;
    model.stream_open = true;
    model.agent = MetadataValue(opened.metadata, "id").value_or("");
    // Only the things belong to a stream; the notes and the counts run on across streams.
    model.things.clear();
  }
  void operator()(const StreamClosed& closed) const {
    if (closed.stream != model.stream) return;  // refused ones were never current
    model.stream_open = false;
    Note(model, event.time, *TextLine(event));
  }
  void operator()(const CommandSent& sent) const {
    // The count covers commands on any stream, with or without content; the things change only for
    // the current stream.
    ++model.commands;
    if (sent.content && sent.stream == model.stream) ApplyCommand(model, *sent.content);
  }
  // Whoever sent the command reports its ack: a step outcome or an answer to a typed line.
  void operator()(const AckReceived&) const { ++model.acks; }
  // The latest arrival wins, even if it could not be decoded: an error after a good value turns
  // has_value off, and the table then shows the error. The type and the read-only mark come from
  // elsewhere and stay as they are.
  void operator()(const ValueReceived& value) const {
    ++model.values;
    auto& row = Property(model.things[value.thing], value.name);
    row.has_value = value.error.empty();
    row.value = value.value;
    row.kind = value.type;
    row.error = value.error;
    row.arrived = event.time;
  }
  // A state that could not be decoded puts its error where the reason goes, so ThingLine needs no
  // case of its own for it.
  void operator()(const StateReceived& state) const {
    ++model.states;
    auto& thing = model.things[state.thing];
    thing.status = state.error.empty() ? state.status : "undecodable";
    thing.reason = state.error.empty() ? state.reason : state.error;
    thing.status_arrived = event.time;
  }
  void operator()(const TriggerReceived&) const { Note(model, event.time, *TextLine(event)); }
  void operator()(const ActionResponseReceived&) const {
    Note(model, event.time, *TextLine(event));
  }
  // A usable read-only request shows in the type column and leaves no note. One without a property
  // name, or whose readOnly is absent or not a boolean, becomes a note, as do all other request
  // types. The test against end() must come before is_boolean, which reads through the iterator.
  void operator()(const CommandRequestReceived& request) const {
    const auto read_only = request.payload.find("readOnly");
    if (request.type == "UPDATE_PROPERTY" && !request.name.empty() &&
        read_only != request.payload.end() && read_only->is_boolean()) {
      Property(model.things[request.thing], request.name).read_only = read_only->get<bool>();
    } else {
      Note(model, event.time, *TextLine(event));
    }
  }
  void operator()(const CallReceived&) const {
    if (const auto line = TextLine(event)) Note(model, event.time, *line);  // faults only
  }
};

// Where the character after the first `count` begins; UTF-8 sequences count as one character.
std::size_t ByteOffset(const std::string& text, std::size_t count) {
  // A result equal to text.size() means that the text has at most `count` characters; Cut and Wrap
  // use this as their test for "it fits". With "caf\xc3\xa9", a count of 3 gives offset 3, where
  // the two-byte character begins, and a count of 4 gives 5, the size.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation && characters++ == count) return i;
  }
  return text.size();
}

// At most `width` characters; a cut is marked with "...".
std::string Cut(const std::string& text, std::size_t width) {
  if (ByteOffset(text, width) == text.size()) return text;
  // Too narrow for the dots: at width 2, "abcd" becomes "ab".
  if (width < 3) return text.substr(0, ByteOffset(text, width));
  // The dots count toward the width: at width 6, "abcdefgh" becomes "abc...".
  return text.substr(0, ByteOffset(text, width - 3)) + "...";
}

// `text` in lines of at most `width` characters, broken after a word where one ends in time;
// the lines after the first start with `indent` spaces. 0: no limit.
std::vector<std::string> Wrap(const std::string& text, std::size_t width, std::size_t indent) {
  if (width == 0 || ByteOffset(text, width) == text.size()) return {text};
  // Notes lose their indent below width 34, thing lines below 24. The check also keeps the
  // unsigned `width - indent` below from wrapping round.
  if (indent + kMinWrapRoom > width) indent = 0;  // a narrow terminal: all of it for the text
  std::vector<std::string> lines;
  std::string rest = text;
  std::string prefix;
  // The first line has no prefix and gets the full width; later ones give up the indent.
  for (std::size_t room = width;; room = width - indent) {
    const std::size_t end = ByteOffset(rest, room);
    if (end == rest.size()) {
      lines.push_back(prefix + rest);
      return lines;
    }
    // After a word where one ends in time; where the next word is longer than a whole line,
    // the line is filled and the word goes on in the next.
    std::size_t cut = rest.rfind(' ', end);
    // The search began at `end`, one past the last character that fits, so a space there lets a
    // word fill the line exactly.
    if (cut != std::string::npos && cut != 0) {
      const std::string_view next = std::string_view(rest).substr(cut + 1);
      const std::string word(next.substr(0, next.find(' ')));
      if (ByteOffset(word, width - indent) != word.size()) cut = std::string::npos;
    }
    // A cut at 0 would put out an empty line. Filling up to `end` takes at least one character, so
    // the loop always moves on.
    if (cut == std::string::npos || cut == 0) cut = end;
    std::string line = rest.substr(0, cut);
    // For a line of nothing but spaces the search gives npos, and npos + 1 is 0, so the whole line
    // is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(prefix + line);
    rest.erase(0, cut);
    rest.erase(0, rest.find_first_not_of(' '));
    // Only spaces were left after the cut; they must not become a line of their own.
    if (rest.empty()) return lines;
    prefix.assign(indent, ' ');
  }
}

std::string StreamText(const TableModel& model) {
  if (model.stream == 0) return "waiting for the agent";
  const std::string agent = model.agent.empty() ? "" : ", agent " + model.agent;
  return fmt::format("stream #{} {}{}", model.stream, model.stream_open ? "open" : "closed", agent);
}

std::string ThingLine(std::uint64_t id, const ThingRow& thing) {
  std::string line = fmt::format("thing {}", id);
  if (!thing.name.empty()) line += fmt::format("  \"{}\"", thing.name);
  if (!thing.address.empty()) line += "  " + thing.address;
  if (thing.status.empty()) return line + "  no state yet";
  line += "  " + thing.status;
  if (!thing.reason.empty()) line += fmt::format(" \"{}\"", thing.reason);
  return line + fmt::format("  ({})", ClockTime(thing.status_arrived));
}

struct PropertyCells {
  std::string name{};
  std::string type{};
  std::string value{};
  std::string arrived{};
};

// The value cell holds the value cut to kValueWidth, the whole decoding error, or "-" when nothing
// has arrived.
PropertyCells Cells(const PropertyRow& row) {
  PropertyCells cells{.name = row.name, .type = row.type};
  if (row.read_only) cells.type += cells.type.empty() ? "read-only" : " read-only";
  if (row.has_value) {
    cells.value = Cut(ValueText(row.value), kValueWidth);
  } else if (!row.error.empty()) {
    cells.value = "undecodable: " + row.error;
  } else {
    cells.value = "-";
  }
  // A row known only from a command or a read-only request has no arrival time, so its cell stays
  // empty.
  if (row.has_value || !row.error.empty()) {
    cells.arrived = fmt::format("{} {}", ClockTime(row.arrived), row.kind);
  }
  return cells;
}

// The things, their properties in aligned columns; a thing's line wraps to `width`.
std::vector<std::string> ThingLines(const TableModel& model, std::size_t width) {
  if (model.things.empty()) return {"(no things on this stream yet)"};
  const PropertyCells header{"property", "type", "value", "arrived"};
  std::size_t name_width = header.name.size();
  std::size_t type_width = header.type.size();
  std::size_t value_width = header.value.size();
  // A first pass over all things, so that the columns line up from one thing to the next.
  for (const auto& [id, thing] : model.things) {
    for (const auto& row : thing.properties) {
      const auto cells = Cells(row);
      name_width = std::max(name_width, cells.name.size());
      type_width = std::max(type_width, cells.type.size());
      value_width = std::max(value_width, cells.value.size());
    }
  }
  const auto line = [&](const PropertyCells& cells) {
    auto text = fmt::format("  {:<{}}  {:<{}}  {:<{}}  {}", cells.name, name_width, cells.type,
                            type_width, cells.value, value_width, cells.arrived);
    // erase returns a reference to the local string, but the lambda's deduced return type is a
    // plain string, so the caller gets its own copy.
    return text.erase(text.find_last_not_of(' ') + 1);
  };
  std::vector<std::string> lines;
  for (const auto& [id, thing] : model.things) {
    if (!lines.empty()) lines.emplace_back();
    for (auto& part : Wrap(ThingLine(id, thing), width, kThingIndent)) {
      lines.push_back(std::move(part));
    }
    if (thing.properties.empty()) continue;
    lines.push_back(line(header));
    for (const auto& row : thing.properties) lines.push_back(line(Cells(row)));
  }
  return lines;
}

}  // namespace

void Apply(TableModel& model, const Event& event) {
  std::visit(Applier{model, event}, event.detail);
}

void Note(TableModel& model, TimePoint time, std::string text) {
  // Pushing before trimming from the front means the newest note stays and the oldest goes.
  model.notes.push_back({time, std::move(text)});
  while (model.notes.size() > kTableNotes) model.notes.pop_front();
}

// The table is built as three blocks so that only the middle one, the things, gives way when the
// height is short. Title, counts, notes and prompt stay.
std::string RenderTable(const TableModel& model, const TableLayout& layout) {
  std::vector<std::string> head = {
      fmt::format("{}  {}  {}", layout.title, StreamText(model), ClockTime(layout.now)), ""};
  auto body = ThingLines(model, layout.width);
  std::vector<std::string> foot = {
      "", fmt::format("commands {}  acks {}  values {}  states {}", model.commands, model.acks,
                      model.values, model.states)};
  for (const auto& note : model.notes) {
    for (auto& part : Wrap(ClockTime(note.time) + "  " + note.text, layout.width, kNoteIndent)) {
      foot.push_back(std::move(part));
    }
  }
  if (layout.input) foot.emplace_back(kPromptHint);

  // The prompt is not in `foot`, since it ends without a newline, but it takes up a row.
  const std::size_t fixed = head.size() + foot.size() + (layout.input ? 1 : 0);
  if (layout.height != 0 && fixed + body.size() > layout.height) {
    // One row is kept for the line that tells how many are hidden. Comparing before subtracting
    // avoids an unsigned wrap when the fixed lines alone fill the terminal; the body is then just
    // that line.
    const std::size_t room = layout.height > fixed + 1 ? layout.height - fixed - 1 : 0;
    const std::size_t hidden = body.size() - room;
    body.resize(room);
    body.push_back(fmt::format("... {} more lines: a taller terminal shows them", hidden));
  }

  // With npos, ByteOffset runs to the end of the text, so Cut returns it whole. Lines from Wrap
  // already fit; the cut works on the title, property rows, counts and hint.
  const std::size_t width = layout.width == 0 ? std::string::npos : layout.width;
  std::string text;
  for (const auto* part : {&head, &body, &foot}) {
    for (const auto& line : *part) text += Cut(line, width) + "\n";
  }
  if (layout.input) text += PromptLine(*layout.input, layout.width);
  return text;
}

// Arrival times of values and states and the four counts are left out on purpose; a field added to
// the table must be added here too, or its changes go unnoticed. Values go in whole, so a
// difference past the displayed 40 characters counts as well.
std::string TableContent(const TableModel& model) {
  nlohmann::json things = nlohmann::json::array();
  for (const auto& [id, thing] : model.things) {
    nlohmann::json properties = nlohmann::json::array();
    for (const auto& row : thing.properties) {
      properties.push_back(
          {row.name, row.type, row.read_only, row.has_value, row.value, row.kind, row.error});
    }
    things.push_back({id, thing.name, thing.address, thing.status, thing.reason, properties});
  }
  nlohmann::json notes = nlohmann::json::array();
  for (const auto& note : model.notes) {
    notes.push_back({note.time.time_since_epoch().count(), note.text});
  }
  // By default dump throws on invalid UTF-8; with this handler such bytes are replaced, and a
  // stray byte from a device can't stop the output.
  return nlohmann::json{model.stream, model.stream_open, model.agent, things, notes}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string PromptLine(const std::string& input, std::size_t width) {
  // The end of a long line stays in view: that is where the typing happens.
  const std::size_t room = width > 2 ? width - 2 : std::string::npos;
  // At width 10 there is room for 8: "write 1 AO:1 12345" shows as "> :1 12345".
  return "> " + (input.size() > room ? input.substr(input.size() - room) : input);
}

}  // namespace gatewaysim
