/*
 * Checks the text form of records and requests in both directions: values are appended as lines,
 * the newline is cut off, and the parsed result must equal the original. Lines with missing,
 * surplus or unreadable words must come back as errors.
 */
#include "bench/gateway_wire.h"

#include <gtest/gtest.h>

namespace bench {
namespace {

std::string Line(const Record& record) {
  std::string out;
  AppendRecord(out, record);
  return out;
}

TEST(GatewayWire, EveryRecordReadsBackAsWritten) {
  // The second ack has an empty message, so a record without free text must still read back equal
  // to itself.
  const Record records[] = {
      ListeningRecord{.port = 40123},
      CycleRecord{
          .thing = 9999, .timestampMs = 1766000000123, .actualRateMs = 1000.5, .failed = true},
      CycleRecord{.thing = 1, .timestampMs = 0, .actualRateMs = -1, .failed = false},
      ItemValuesRecord{.count = 123456},
      StateRecord{.thing = 7, .arrivalMs = 1766000000999, .status = "online"},
      StreamOpenedRecord{.stream = 3},
      StreamClosedRecord{.stream = 3, .reason = "agent closed the stream"},
      AckRecord{.stream = 2, .command = 130001, .status = "FAILURE", .message = "no such thing 4"},
      AckRecord{.stream = 2, .command = 0, .status = "SUCCESS", .message = ""},
      SyncedRecord{.marker = 42}};
  for (const Record& record : records) {
    const std::string line = Line(record);
    ASSERT_EQ(line.back(), '\n');
    auto read = ParseRecord(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(read) << line << ": " << read.error().Text();
    EXPECT_EQ(*read, record) << line;
  }
}

TEST(GatewayWire, FreeTextStaysOnItsLine) {
  const std::string line =
      Line(AckRecord{.stream = 1, .command = 5, .status = "FAILURE", .message = "bad\nvalue\r!"});
  EXPECT_EQ(line, "a 1 5 FAILURE bad value !\n");
}

TEST(GatewayWire, MalformedLinesAreErrors) {
  for (const char* line : {"", "c", "c 1 2 3", "c 1 2 3 0 extra", "c x 2 3 0", "q 1", "a 1 2",
                           "a 1 x SUCCESS", "l", "l 12ab", "y -1", "cc 1", "s 1"}) {
    EXPECT_FALSE(ParseRecord(line)) << '"' << line << '"';
  }
  // "send 1 abc" and "send 1 zz" have a good stream number, so there the command text alone must
  // cause the error.
  for (const char* line :
       {"", "send 1 abc", "send 1 zz", "send x 00", "send 1", "sync", "sync x", "stop 1"}) {
    EXPECT_FALSE(ParseRequest(line)) << '"' << line << '"';
  }
}

TEST(GatewayWire, RequestsCarryAnyBytes) {
  // The explicit length keeps the leading NUL from ending the string; 11 covers the ten bytes
  // written out plus the literal's own terminating NUL.
  const std::string bytes("\x00\n\xff line \x7f", 11);
  const Request requests[] = {SendRequest{.stream = 4, .command = bytes}, SyncRequest{.marker = 9}};
  for (const Request& request : requests) {
    std::string line;
    AppendRequest(line, request);
    // The payload contains a newline; left raw, it would split the request for a reader that cuts
    // its input at newlines.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    auto read = ParseRequest(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(read) << line << ": " << read.error().Text();
    EXPECT_EQ(*read, request);
  }
}

}  // namespace
}  // namespace bench
