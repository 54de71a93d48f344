/*
 * Checks that a token settles on one result and keeps it. A table covers the ack that follows from
 * each mix of ack and error, and further tests cover the time-out, waking a waiter and the
 * callbacks. Each token is driven through Done, Wait and WhenDone on the test's own thread, except
 * where a second thread completes it.
 */
#include "agentkit/link/token.h"

#include <gtest/gtest.h>

#include <thread>

#include "agentkit/utils/fixed_errors.h"

namespace agentkit::link {
namespace {

using namespace std::chrono_literals;

api::Ack AckOf(api::ResponseStatus status, const std::string& msg) {
  api::Ack ack;
  ack.set_status(status);
  ack.set_msg(msg);
  return ack;
}

TEST(Token, CompletionRules) {
  const base::Error failure = base::Error::New("rpc error: code = Unavailable desc = down");
  struct Row {
    std::string name;
    std::optional<api::Ack> ack;
    base::Error err;
    api::ResponseStatus status;
    std::string msg;
  };
  const std::vector<Row> rows = {
      {"gateway ack as it is", AckOf(api::REJECTED, "busy"), base::Error(), api::REJECTED, "busy"},
      {"nothing at all", std::nullopt, base::Error(), api::UNKNOWN, ""},
      {"error alone", std::nullopt, failure, api::FAILURE, failure.Text()},
      {"error with a success ack", AckOf(api::SUCCESS, "x"), failure, api::FAILURE, failure.Text()},
      {"error keeps a telling status", AckOf(api::CANCELED, "x"), failure, api::CANCELED,
       failure.Text()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto token = NewToken(base::Context::Background());
    token->Done(row.ack ? &*row.ack : nullptr, row.err);
    token->Done(nullptr, base::Error::New("later completions do not count"));
    // The wait tests its condition before it sleeps, so a completed token gives its ack even with
    // a zero time-out.
    const api::Ack ack = token->Wait(0s);
    EXPECT_EQ(ack.status(), row.status);
    EXPECT_EQ(ack.msg(), row.msg);
  }
}

TEST(Token, WaitShorterThanTheCallTimesOutOnce) {
  auto token = NewToken(base::Context::Background());
  // Nobody else completes this token, so Wait does it after 1 ms.
  api::Ack ack = token->Wait(1ms);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "took too long");

  const api::Ack late = AckOf(api::SUCCESS, "");
  token->Done(&late, base::Error());  // the call's later result is ignored
  ack = token->Wait(1h);              // completed: returns at once
  EXPECT_EQ(ack.msg(), "took too long");
}

TEST(Token, WaitWakesOnCompletion) {
  auto token = NewToken(base::Context::Background());
  // The lambda holds its own shared_ptr, and jthread joins at the end of the test. The 5 ms pause
  // normally lets Wait block first, so that the notification is what wakes it.
  std::jthread caller([token] {
    std::this_thread::sleep_for(5ms);
    const api::Ack ack = AckOf(api::SUCCESS, "");
    token->Done(&ack, base::Error());
  });
  EXPECT_EQ(token->Wait(1h).status(), api::SUCCESS);
}

// Callbacks given before completion run on the completing thread, once, whatever completes
// later; a callback given afterwards runs at once.
TEST(Token, WhenDoneRunsEachCallbackOnceOnCompletion) {
  auto token = NewToken(base::Context::Background());
  int early = 0;
  int late = 0;
  token->WhenDone([&] { ++early; });
  token->WhenDone([&] { ++early; });
  EXPECT_EQ(early, 0);

  const api::Ack ack = AckOf(api::SUCCESS, "");
  token->Done(&ack, base::Error());
  token->Done(nullptr, base::Error::New("later completions do not count"));
  // Still 2 after the second Done: the first one emptied the list.
  EXPECT_EQ(early, 2);

  token->WhenDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace agentkit::link
