/*
 * Holds the key table against the README and the man page, and checks the two lookups built on it,
 * UnknownKeys and DeviceKey::Number. The tests loop over DeviceKeys(), so a new row is covered at
 * once and fails until both documents mention it. SCOPED_TRACE names the row a failure belongs to.
 * README_FILE and MAN_PAGE_FILE are paths the build must define.
 */
#include "device/device_keys.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace device {
namespace {

// A file that cannot be opened reads as empty text, which the callers assert against before they
// search it.
std::string Read(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The README's table row of a device key: "| `name` | ..." or "| device key | `name` | ...".
std::string RowOf(const std::string& readme, std::string_view name) {
  for (const std::string& start :
       {fmt::format("| `{}` |", name), fmt::format("| device key | `{}` |", name)}) {
    // The leading newline ties the match to the start of a line, so a mention of the key inside
    // another row does not count.
    if (const auto at = readme.find("\n" + start); at != std::string::npos) {
      return readme.substr(at + 1, readme.find('\n', at + 1) - at - 1);
    }
  }
  return "";
}

TEST(DeviceKeys, EachKeyHasItsRowInTheReadmeWithItsRangeAndDefault) {
  const std::string readme = Read(README_FILE);
  ASSERT_FALSE(readme.empty()) << README_FILE;
  for (const DeviceKey& key : DeviceKeys()) {
    SCOPED_TRACE(key.name);
    const std::string row = RowOf(readme, key.name);
    ASSERT_FALSE(row.empty()) << "no row for the key in the README's key tables";
    if (key.IsNumber()) {
      EXPECT_NE(row.find(fmt::format("| {}..{}", key.min, key.max)), std::string::npos) << row;
    }
    if (!key.defaultValue.empty()) {
      // The space after the default makes it end there: a default of 0 is not found in a range
      // cell such as "| 0..2147483647".
      const bool shown = row.find(fmt::format("| {} ", key.defaultValue)) != std::string::npos ||
                         row.find(fmt::format("| `{}` ", key.defaultValue)) != std::string::npos;
      EXPECT_TRUE(shown) << "default " << key.defaultValue << " in " << row;
    }
  }
}

TEST(DeviceKeys, EachKeyIsInTheManPageWithTheRangeOfItsNumbers) {
  const std::string page = Read(MAN_PAGE_FILE);
  ASSERT_FALSE(page.empty()) << MAN_PAGE_FILE;
  for (const DeviceKey& key : DeviceKeys()) {
    SCOPED_TRACE(key.name);
    const auto at = page.find(key.name);
    ASSERT_NE(at, std::string::npos);
    // The two pauses, whose range starts at 0, are not checked for a range here, just for their
    // name.
    if (key.IsNumber() && key.min > 0) {
      EXPECT_NE(page.find(fmt::format("{} to {}", key.min, key.max), at), std::string::npos);
    }
  }
}

TEST(DeviceKeys, TheTableDecidesWhichKeysAreUnknown) {
  google::protobuf::Struct config;
  for (const DeviceKey& key : DeviceKeys()) {
    (*config.mutable_fields())[std::string(key.name)].set_number_value(1);
  }
  EXPECT_TRUE(UnknownKeys(config).empty());
  for (const char* stranger : {"maxreadgap", "Rate", "slave_id", ""}) {
    (*config.mutable_fields())[stranger].set_bool_value(true);
  }
  // The order is by character code, so capitals come before small letters.
  EXPECT_EQ(UnknownKeys(config), (std::vector<std::string>{"", "Rate", "maxreadgap", "slave_id"}));
}

TEST(DeviceKeys, ANumberKeyRefusesWhatLiesOutsideItsRangeNamingTheKey) {
  for (const DeviceKey& key : DeviceKeys()) {
    if (!key.IsNumber()) continue;
    SCOPED_TRACE(key.name);
    google::protobuf::Value value;
    for (const std::int64_t inside : {key.min, key.max}) {
      value.set_number_value(static_cast<double>(inside));
      const auto number = key.Number(&value);
      ASSERT_TRUE(number);
      EXPECT_EQ(*number, inside);
    }
    // With a range from 1 the lower probe is 0, with one from 0 it is -1. The bounds are small
    // enough for a double to hold them exactly.
    for (const std::int64_t outside : {key.min - 1, key.max + 1}) {
      value.set_number_value(static_cast<double>(outside));
      const auto number = key.Number(&value);
      ASSERT_FALSE(number);
      EXPECT_NE(number.error().Text().find(key.name), std::string::npos) << number.error().Text();
    }
    EXPECT_EQ(*key.Number(nullptr), std::nullopt);
  }
}

}  // namespace
}  // namespace device
