/*
 * Drives DeviceSettings::Save with accepted and refused configurations, then checks its result and
 * what the getters show. An error means the configuration was refused; a value tells whether the
 * connection must be made anew. A value of false covers both a change that needs no reconnect and
 * no change at all, so the tests also read the stored settings to tell the two apart. The table
 * tests give each row a fresh DeviceSettings, so no row depends on the one before. A refused row
 * holds one fault, because Save stops at the first error it meets.
 */
#include "device/device_settings.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "agentkit/utils/fixed_errors.h"
#include "device/errors.h"
#include "device/testing/configurations.h"

namespace device {
namespace {

using base::Error;
using device::testing::Configuration;

// Builds a configuration whose other keys are all acceptable, so that a refusal can come only from
// the rate, or from a key the caller adds afterwards. Most tests below use it as their base with a
// rate of 500.
google::protobuf::Struct WithRate(const google::protobuf::Value& rate) {
  google::protobuf::Struct config;
  auto& fields = *config.mutable_fields();
  fields["address"].set_string_value("10.0.0.5:502");
  fields["slaveId"].set_number_value(1);
  fields["endianness"].set_string_value("Big-Endian");
  fields["rate"] = rate;
  return config;
}

// A protobuf number is a double, so this can also carry fractions, NaN and the infinities that the
// range checks have to face.
google::protobuf::Value Number(double number) {
  google::protobuf::Value value;
  value.set_number_value(number);
  return value;
}

// Used both for keys that hold text and for numbers written as text, which some keys accept
// ("1000" as a rate) and others refuse ("1" as an addressBase).
google::protobuf::Value Text(const std::string& text) {
  google::protobuf::Value value;
  value.set_string_value(text);
  return value;
}

// The connection settings are checked whenever they change, and handed to the connection typed.
TEST(DeviceSettings, ConnectionSettingsAreCheckedAndTyped) {
  // The expected error also picks the branch in the loop: a default Error tests as false and
  // stands for an accepted row, whose unitId is then compared.
  struct Row {
    std::string address;
    double slaveId;
    std::string endianness;
    Error expected;
    std::uint8_t unitId = 0;  // when accepted
  };
  const Error ok;
  const auto invalid = agentkit::utils::ErrInvalidAddress;
  // The address rows need a literal IP and a numeric port, with an IPv6 host in brackets. At this
  // stage the port need only fit a signed 32-bit integer, so 99999 passes and 2147483648 does not.
  // The slave id loses its fraction, 1.9 giving 1, and is judged after narrowing to a byte: 257
  // gives unit id 1, while 256 gives 0 and is refused just as 0 is. The byte order name is matched
  // with its case.
  const std::vector<Row> rows = {
      {"10.0.0.5:502", 1, "Big-Endian", ok, 1},
      {"[::1]:502", 247, "Little-Endian", ok, 247},
      {"10.0.0.5:99999", 1.9, "Big-Endian", ok, 1},
      {"10.0.0.5:502", 257, "Big-Endian", ok, 1},
      {"10.0.0.5", 1, "Big-Endian", invalid},
      {"plc.local:502", 1, "Big-Endian", invalid},
      {"", 1, "Big-Endian", invalid},
      {"::1:502", 1, "Big-Endian", invalid},
      {"10.0.0.5:50x", 1, "Big-Endian", invalid},
      {"10.0.0.5:2147483648", 1, "Big-Endian", invalid},  // beyond 32 bits
      {"10.0.0.5:-2147483648", 1, "Big-Endian", ok, 1},   // refused when connecting
      {"10.0.0.5:502", 0, "Big-Endian", ErrInvalidSlaveId},
      {"10.0.0.5:502", 248, "Big-Endian", ErrInvalidSlaveId},
      {"10.0.0.5:502", 256, "Big-Endian", ErrInvalidSlaveId},
      {"10.0.0.5:502", 1e12, "Big-Endian", ErrInvalidSlaveId},
      {"10.0.0.5:502", 1, "big-endian", ErrInvalidEndianness},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address + " " + std::to_string(row.slaveId) + " " + row.endianness);
    DeviceSettings settings;
    const auto saved = settings.Save(Configuration(row.address, row.slaveId, row.endianness, 100));
    if (row.expected) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), row.expected);
      // With nothing stored before, a refusal must leave the object as if Save had never been
      // called: both getters still report that no configuration exists.
      EXPECT_EQ(settings.Value().error(), agentkit::utils::ErrConfigNotFound);
      EXPECT_EQ(settings.Connection().error(), agentkit::utils::ErrConfigNotFound);
    } else {
      ASSERT_TRUE(saved) << saved.error().Text();
      // The first configuration sets every key, the connection ones among them, so it always asks
      // for a connect.
      EXPECT_TRUE(*saved);
      const auto connection = settings.Connection();
      ASSERT_TRUE(connection);
      EXPECT_EQ(connection->address, row.address);
      EXPECT_EQ(connection->unitId, row.unitId);
      EXPECT_FALSE(connection->shared);
    }
  }
}

// Walks one object through a first save, a repeat, an unknown key, a new rate and a refused byte
// order. The steps build on each other, so their order matters.
TEST(DeviceSettings, OnlyChangesAreStored) {
  DeviceSettings settings;
  const auto first = Configuration("10.0.0.5:502", 1, "Big-Endian", 1000);
  EXPECT_TRUE(*settings.Save(first));
  // The same content compares equal key by key, so Save returns before it stores anything.
  EXPECT_FALSE(*settings.Save(first));

  auto other = first;
  (*other.mutable_fields())["note"].set_string_value("ignored");
  // Save loops over the known keys and never looks at "note". Since no known key changed, the old
  // configuration stays, and the note does not show in Value().
  EXPECT_FALSE(*settings.Save(other));
  EXPECT_FALSE(settings.Value()->fields().contains("note"));

  auto faster = first;
  (*faster.mutable_fields())["rate"].set_number_value(250);
  // False again, but for another reason: the rate is stored and merely needs no reconnect. The
  // next check on Value() tells the two cases apart.
  EXPECT_FALSE(*settings.Save(faster));
  EXPECT_EQ(settings.Value()->fields().at("rate").number_value(), 250);

  // A refused change leaves the stored configuration as it was.
  auto broken = faster;
  (*broken.mutable_fields())["endianness"].set_string_value("Middle");
  // Save works on a copy of the snapshot and swaps it in only after all checks pass, so an error
  // halfway leaves both the serialized configuration and the typed settings untouched.
  EXPECT_EQ(settings.Save(broken).error(), ErrInvalidEndianness);
  EXPECT_EQ(settings.Value()->fields().at("endianness").string_value(), "Big-Endian");
  EXPECT_EQ(settings.Order(), ByteOrder::BigEndian);
}

// Covers the limits of a rate: fractions are cut off (99.9 gives 99), 0 is allowed, and the
// highest value is 2147483647, the largest signed 32-bit integer. Text goes by the same rules,
// with spaces around it and exponents accepted.
TEST(DeviceSettings, ARateIsANumberOrNumericTextOfZeroOrMore) {
  google::protobuf::Value flag, null, list;
  flag.set_bool_value(true);
  null.set_null_value(google::protobuf::NULL_VALUE);
  list.mutable_list_value()->add_values()->set_number_value(1);
  // The common tail of the messages for values that are no usable number or are negative. Values
  // that are too large, infinity included, get the other message, which names the maximum. "1e400"
  // overflows a double while being read and counts as no number, unlike "Infinity".
  const std::string want = ": want a number of milliseconds, 0 or more";
  struct Row {
    google::protobuf::Value rate;
    std::optional<std::int64_t> ms;  // nothing: refused with `error`
    std::string error;
  };
  const std::vector<Row> rows = {
      {Number(1000), 1000, ""},
      {Number(99.9), 99, ""},
      {Number(0), 0, ""},
      {Number(2147483647), 2147483647, ""},
      {Text("1000"), 1000, ""},
      {Text(" 250 "), 250, ""},
      {Text("1e3"), 1000, ""},
      {Number(-5), std::nullopt, "invalid rate -5" + want},
      {Text("-5"), std::nullopt, "invalid rate \"-5\"" + want},
      {Text("fast"), std::nullopt, "invalid rate \"fast\"" + want},
      {Text(""), std::nullopt, "invalid rate \"\"" + want},
      {flag, std::nullopt, "invalid rate true" + want},
      {null, std::nullopt, "invalid rate null" + want},
      {list, std::nullopt, "invalid rate (a list)" + want},
      // No timer waits these: refused rather than taken as no pause at all.
      {Text("nan"), std::nullopt, "invalid rate \"nan\"" + want},
      {Number(std::nan("")), std::nullopt, "invalid rate nan" + want},
      {Text("1e400"), std::nullopt, "invalid rate \"1e400\"" + want},
      {Text("Infinity"), std::nullopt,
       "invalid rate \"Infinity\": want at most 2147483647 milliseconds"},
      {Number(HUGE_VAL), std::nullopt, "invalid rate inf: want at most 2147483647 milliseconds"},
      {Number(2147483648), std::nullopt,
       "invalid rate 2147483648: want at most 2147483647 milliseconds"},
      {Number(1e30), std::nullopt, "invalid rate 1e+30: want at most 2147483647 milliseconds"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate.ShortDebugString());
    DeviceSettings settings;
    // A known rate goes in first, so that a refused row has something to preserve. No row uses 500
    // itself, so the second Save always sees the rate as changed.
    ASSERT_TRUE(settings.Save(WithRate(Number(500))));
    const auto saved = settings.Save(WithRate(row.rate));
    if (row.ms) {
      ASSERT_TRUE(saved) << saved.error().Text();
      EXPECT_FALSE(*saved);  // the rate alone needs no reconnect
      EXPECT_EQ(settings.PollingRate(), *row.ms);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().Text(), row.error);
      // The stored configuration and its rate stay as they were.
      EXPECT_EQ(settings.PollingRate(), 500);
      EXPECT_EQ(settings.Value()->fields().at("rate").number_value(), 500);
    }
  }
}

// Separates a gap of 0, which is a real setting, from no gap at all, which is an empty optional.
// An absent key and a negative number both give the empty one.
TEST(DeviceSettings, AMaxReadGapOfZeroOrMoreMergesAndNothingElseDoes) {
  google::protobuf::Value flag;
  flag.set_bool_value(true);
  struct Row {
    std::optional<google::protobuf::Value> gap;  // nothing: the key is absent
    std::optional<std::uint16_t> merged;
    std::string error;
  };
  // Finite numbers are fitted rather than refused: 4.7 is cut to 4, and 1e9 is capped at 65535,
  // the largest 16-bit value. The infinities are refused in either sign, so -1 means none but
  // minus infinity is an error.
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, ""},
      {Number(0), 0, ""},
      {Number(4.7), 4, ""},
      {Number(-1), std::nullopt, ""},
      {Number(1e9), 65535, ""},
      {Text("8"), 8, ""},
      {Text("inf"), std::nullopt,
       "invalid maxReadGap \"inf\": want a number of registers or coils, or a negative one for "
       "none"},
      {Number(-HUGE_VAL), std::nullopt,
       "invalid maxReadGap -inf: want a number of registers or coils, or a negative one for "
       "none"},
      {Text("wide"), std::nullopt,
       "invalid maxReadGap \"wide\": want a number of registers or coils, or a negative one for "
       "none"},
      {flag, std::nullopt,
       "invalid maxReadGap of another kind than a number: want a number of registers or coils, "
       "or a negative one for none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gap ? row.gap->ShortDebugString() : "absent");
    DeviceSettings settings;
    auto config = WithRate(Number(500));
    // An absent key is still checked on a first save, where Save passes a null value and the key
    // takes its default.
    if (row.gap) (*config.mutable_fields())["maxReadGap"] = *row.gap;
    const auto saved = settings.Save(config);
    if (!row.error.empty()) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().Text(), row.error);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_EQ(settings.Current()->maxReadGap, row.merged);
  }
}

// Only a real boolean is accepted: the text "yes" and the number 1 are both refused, each with its
// own wording.
TEST(DeviceSettings, SharingAConnectionIsTrueOrFalseAndReconnects) {
  google::protobuf::Value yes, no, text, number;
  yes.set_bool_value(true);
  no.set_bool_value(false);
  text.set_string_value("yes");
  number.set_number_value(1);
  struct Row {
    std::optional<google::protobuf::Value> share;  // absent when empty
    bool shares;
    std::string error;
  };
  const std::vector<Row> rows = {
      {std::nullopt, false, ""},
      {yes, true, ""},
      {no, false, ""},
      {text, false, "invalid shareConnection \"yes\": want true or false"},
      {number, false,
       "invalid shareConnection of another kind than true or false: want true or false"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.share ? row.share->ShortDebugString() : "absent");
    DeviceSettings settings;
    // Storing a base without the key first leaves shareConnection as the one possible difference
    // in the second Save, so its result speaks for that key alone.
    ASSERT_TRUE(settings.Save(WithRate(Number(500))));
    auto config = WithRate(Number(500));
    if (row.share) (*config.mutable_fields())["shareConnection"] = *row.share;
    const auto saved = settings.Save(config);
    if (!row.error.empty()) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().Text(), row.error);
      // The refused value must not leak into the settings in use, which still come from the base
      // configuration.
      EXPECT_FALSE(settings.Current()->SharesConnection());
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().Text();
    // Turning sharing on or off moves the device to another connection: a reconnect. An absent
    // key and false are the same connection, but the configuration differs all the same.
    EXPECT_EQ(*saved, row.share.has_value());
    EXPECT_EQ(settings.Current()->SharesConnection(), row.shares);
  }
}

// The keys of devices far away and behind converters: each value checked, and the combinations
// whose line carries one request at a time refused, naming the keys and why.
TEST(DeviceSettings, FramingAddressBaseAndRequestsInFlightAreCheckedAlone_AndTogether) {
  google::protobuf::Value yes;
  yes.set_bool_value(true);
  struct Row {
    std::vector<std::pair<std::string, google::protobuf::Value>> keys;
    std::string error;  // empty: accepted
  };
  // The row with maxRequestsInFlight 1, RTU framing and a shared connection is accepted because
  // one request at a time is all such a line carries; the conflict starts at 2. An addressBase
  // must be a number, so the text "1" is refused here although a rate may be text.
  const std::vector<Row> rows = {
      {{{"framing", Text("rtu")}, {"addressBase", Number(1)}}, ""},
      {{{"framing", Text("tcp")}, {"addressBase", Number(0)}, {"maxRequestsInFlight", Number(16)}},
       ""},
      {{{"maxRequestsInFlight", Number(4)}, {"shareConnection", yes}},
       "maxRequestsInFlight 4 cannot go with shareConnection true: a shared line carries one "
       "request at a time"},
      {{{"maxRequestsInFlight", Number(2)}, {"framing", Text("rtu")}},
       "maxRequestsInFlight 2 cannot go with framing \"rtu\": RTU frames carry no transaction "
       "id, so their line carries one request at a time"},
      {{{"maxRequestsInFlight", Number(1)}, {"framing", Text("rtu")}, {"shareConnection", yes}},
       ""},
      {{{"maxRequestsInFlight", Number(17)}},
       "invalid maxRequestsInFlight 17: want a number of requests, 1 to 16"},
      {{{"framing", Text("RTU")}}, "invalid framing \"RTU\": want \"tcp\" or \"rtu\""},
      {{{"framing", Number(1)}}, "invalid framing 1: want \"tcp\" or \"rtu\""},
      {{{"addressBase", Number(2)}}, "invalid addressBase 2: want 0 or 1"},
      {{{"addressBase", Text("1")}}, "invalid addressBase \"1\": want 0 or 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    DeviceSettings settings;
    auto config = WithRate(Number(500));
    for (const auto& [key, value] : row.keys) (*config.mutable_fields())[key] = value;
    const auto saved = settings.Save(config);
    if (!row.error.empty()) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().Text(), row.error);
      // Each row saves into an empty object, so a missing connection proves that the refused
      // configuration left nothing behind.
      EXPECT_FALSE(settings.Connection());  // nothing stored
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().Text();
  }
  // Typed as the connection and the polling take them; absent, as before.
  DeviceSettings settings;
  ASSERT_TRUE(settings.Save(WithRate(Number(500))));
  // None of these keys were given, so the values are the defaults: TCP framing, addresses counted
  // from 0 and one request in flight.
  EXPECT_EQ(settings.Connection()->framing, modbus::Framing::kTcp);
  EXPECT_EQ(settings.Current()->addressBase, 0);
  EXPECT_EQ(settings.Current()->maxRequestsInFlight, 1);
  auto config = WithRate(Number(500));
  (*config.mutable_fields())["framing"] = Text("rtu");
  (*config.mutable_fields())["addressBase"] = Number(1);
  const auto saved = settings.Save(config);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(*saved);  // a new framing reconnects
  EXPECT_EQ(settings.Connection()->framing, modbus::Framing::kRtu);
  EXPECT_EQ(settings.Current()->addressBase, 1);
}

// The order is read from the new snapshot as soon as Save returns, though Save also asks for a
// reconnect.
TEST(DeviceSettings, ANewByteOrderAppliesAtOnce) {
  DeviceSettings settings;
  auto config = WithRate(Number(500));
  ASSERT_TRUE(settings.Save(config));
  EXPECT_EQ(settings.Order(), ByteOrder::BigEndian);
  // Each text differs from the one stored just before it, Big-Endian coming last and not first. A
  // repeat would count as no change, and Save would return false where true is expected.
  for (const auto& [text, order] :
       std::vector<std::pair<std::string, ByteOrder>>{{"Little-Endian", ByteOrder::LittleEndian},
                                                      {"CDAB", ByteOrder::WordSwap},
                                                      {"Big-Endian", ByteOrder::BigEndian}}) {
    SCOPED_TRACE(text);
    (*config.mutable_fields())["endianness"].set_string_value(text);
    const auto saved = settings.Save(config);
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_TRUE(*saved);
    EXPECT_EQ(settings.Order(), order);
  }
  // A refused byte order leaves the one in use.
  (*config.mutable_fields())["endianness"].set_string_value("big");
  // This tests the Result itself, so it checks that Save was refused, not that it returned false.
  EXPECT_FALSE(settings.Save(config));
  EXPECT_EQ(settings.Order(), ByteOrder::BigEndian);
}

// Samples accepted values and ones just outside the ranges, such as 126 registers against a limit
// of 125 and 0 ms where 1 is the least. A pause may be 0, while a timeout or an interval may not.
TEST(DeviceSettings, TimingLimitsAndRetriesAreNumbersInTheirRanges) {
  struct Row {
    std::string key;
    google::protobuf::Value value;
    std::string error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {"responseTimeout", Number(500), ""},
      {"responseTimeout", Number(0),
       "invalid responseTimeout 0: want a number of milliseconds, 1 to 2147483647"},
      {"pauseAfterConnect", Text("250"), ""},
      {"pauseBetweenRequests", Number(-1),
       "invalid pauseBetweenRequests -1: want a number of milliseconds, 0 to 2147483647"},
      {"maxRegistersPerRequest", Number(126),
       "invalid maxRegistersPerRequest 126: want a number of registers, 1 to 125"},
      {"maxCoilsPerRequest", Text("many"),
       "invalid maxCoilsPerRequest \"many\": want a number of coils or inputs, 1 to 2000"},
      {"reconnectEvery", Number(1000), ""},
      {"reconnectEvery", Number(std::nan("")),
       "invalid reconnectEvery nan: want a number of milliseconds, 1 to 2147483647"},
      {"reportEvery", Number(0),
       "invalid reportEvery 0: want a number of milliseconds, 1 to 2147483647"},
      {"reportOnChange", Text("yes"), "invalid reportOnChange \"yes\": want true or false"},
      {"enforceLimits", Number(1),
       "invalid enforceLimits of another kind than true or false: want true or false"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key + " " + row.value.ShortDebugString());
    DeviceSettings settings;
    auto config = WithRate(Number(500));
    (*config.mutable_fields())[row.key] = row.value;
    // As a first save, this runs the check of each known key, with the row's key as the only one
    // that can fail.
    const auto saved = settings.Save(config);
    if (row.error.empty()) {
      EXPECT_TRUE(saved) << saved.error().Text();
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().Text(), row.error);
      EXPECT_FALSE(settings.Value());  // nothing stored
    }
  }
  DeviceSettings settings;
  auto config = WithRate(Number(500));
  (*config.mutable_fields())["responseTimeout"] = Number(750);
  (*config.mutable_fields())["maxRegistersPerRequest"] = Number(8);
  (*config.mutable_fields())["reconnectEvery"] = Number(2000);
  ASSERT_TRUE(settings.Save(config));
  // These reads show that the numbers reach their typed fields: milliseconds become chrono
  // durations, and coils, which were not given, stay at their default of 2000.
  EXPECT_EQ(settings.Connection()->timing.responseTimeout, std::chrono::milliseconds(750));
  EXPECT_EQ(settings.Current()->limits.registers, 8);
  EXPECT_EQ(settings.Current()->limits.coils, 2000);
  EXPECT_EQ(settings.Current()->reconnectEvery, std::chrono::milliseconds(2000));
  // The pauses and the timeout reconnect; the limits and the retries apply without.
  (*config.mutable_fields())["maxRegistersPerRequest"] = Number(4);
  // The dereferenced value is checked here: the limit drops from 8 to 4, which counts as a change
  // but needs no new connection.
  EXPECT_FALSE(*settings.Save(config));
  (*config.mutable_fields())["pauseBetweenRequests"] = Number(20);
  EXPECT_TRUE(*settings.Save(config));
  EXPECT_EQ(settings.Connection()->timing.pauseBetweenRequests, std::chrono::milliseconds(20));
}

// First pins the defaults, no reporting on change and an interval of 60000 ms, then changes all
// three keys in one save. That one false result shows that none of them asks for a reconnect.
TEST(DeviceSettings, ReportingAndLimitsAreOffByDefaultAndApplyWithoutReconnecting) {
  DeviceSettings settings;
  auto config = WithRate(Number(500));
  ASSERT_TRUE(settings.Save(config));
  EXPECT_EQ(settings.Current()->reporting, (ReportPolicy{false, std::chrono::milliseconds(60000)}));
  EXPECT_FALSE(settings.EnforcesLimits());
  google::protobuf::Value on;
  on.set_bool_value(true);
  (*config.mutable_fields())["reportOnChange"] = on;
  (*config.mutable_fields())["reportEvery"] = Text("5000");
  (*config.mutable_fields())["enforceLimits"] = on;
  EXPECT_FALSE(*settings.Save(config));
  // The interval was given as the text "5000", so this also shows that numeric text ends up as the
  // same duration a number would.
  EXPECT_EQ(settings.Current()->reporting, (ReportPolicy{true, std::chrono::milliseconds(5000)}));
  EXPECT_TRUE(settings.EnforcesLimits());
}

}  // namespace
}  // namespace device
