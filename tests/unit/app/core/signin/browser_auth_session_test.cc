/*
 * Drives a BrowserAuthSession with a recording browser and an event loop whose clock the tests
 * move by hand, so a ten-minute limit passes without waiting. A test starts one or two sign-ins,
 * hands in callback URLs or advances the clock, and reads the results from Outcomes, where the tag
 * tells which sign-in a completion belongs to. The return value of deliverCallback says whether
 * the URL was taken, and the count of active timers shows whether a limit is still running.
 */
#include "app/core/signin/browser_auth_session.h"

#include <gtest/gtest.h>

#include "tests/support/app_manual_event_loop.h"
#include "tests/support/app_recorders.h"

namespace wistmoor {
namespace {

// Every completion of every start, in order: the URL or "error: <text>".
struct Outcomes {
  // The completion captures a pointer to this object, so the object must stay in place and alive
  // until the completion has run. With the tag "a", a success stores "a <url>" and a failure "a
  // error: <text>".
  AuthSession::Completion record(const std::string& tag) {
    return [this, tag](Result<std::string> r) {
      seen.push_back(tag + " " + (r.ok() ? r.value() : "error: " + r.error().message));
    };
  }
  std::vector<std::string> seen;
};

class BrowserAuthSessionTest : public ::testing::Test {
 protected:
  test::ManualEventLoop loop;
  test::RecordingBrowser browser;
  // Declared after the browser and the loop it is built from: members are constructed in
  // declaration order and destroyed in reverse.
  BrowserAuthSession session{browser, loop};
  Outcomes outcomes;
};

TEST_F(BrowserAuthSessionTest, OpensTheUrlAndCompletesOnceWithTheCallback) {
  session.start("https://idp/auth?x=1", "wistmoor-auth", outcomes.record("a"));
  EXPECT_EQ(browser.opened, std::vector<std::string>{"https://idp/auth?x=1"});
  EXPECT_TRUE(outcomes.seen.empty());

  // A foreign scheme is refused without ending the sign-in, which the next delivery proves by
  // succeeding. The one after that finds nothing pending.
  EXPECT_FALSE(session.deliverCallback("https://elsewhere/?code=1"));
  EXPECT_TRUE(session.deliverCallback("wistmoor-auth://callback?code=1"));
  EXPECT_FALSE(session.deliverCallback("wistmoor-auth://callback?code=2"));
  // Well past the limit: a timer left running by the finished sign-in would add a second outcome
  // here.
  loop.advance(BrowserAuthSession::kTimeLimit * 2);
  EXPECT_EQ(outcomes.seen, std::vector<std::string>{"a wistmoor-auth://callback?code=1"});
  EXPECT_EQ(loop.activeTimers(), 0);
}

TEST_F(BrowserAuthSessionTest, CallbackTheScreenRefusesLeavesTheSignInWaiting) {
  std::vector<std::string> screened;
  // The last argument screens a URL before it completes the sign-in; returning false makes
  // deliverCallback refuse it.
  session.start("https://idp/auth", "wistmoor-auth", outcomes.record("a"), [&](const std::string& url) {
    screened.push_back(url);
    return url.find("state=ours") != std::string::npos;
  });
  EXPECT_FALSE(session.deliverCallback("wistmoor-auth://callback?error=access_denied"));
  EXPECT_FALSE(session.deliverCallback("wistmoor-auth://callback?code=x&state=theirs"));
  EXPECT_TRUE(session.isPending());
  EXPECT_TRUE(outcomes.seen.empty());
  EXPECT_EQ(loop.activeTimers(), 1);  // the time limit still runs
  EXPECT_TRUE(session.deliverCallback("wistmoor-auth://callback?code=c&state=ours"));
  EXPECT_EQ(outcomes.seen, std::vector<std::string>{"a wistmoor-auth://callback?code=c&state=ours"});
  EXPECT_EQ(screened.size(), 3u);
}

TEST_F(BrowserAuthSessionTest, SignInStartedWhileTheScreenRunsIsNotCompletedByTheOldOnesCallback) {
  session.start("https://idp/1", "wistmoor-auth", outcomes.record("first"), [&](const std::string&) {
    // A newer sign-in begins while the first one's screen looks at a URL.
    session.start("https://idp/2", "wistmoor-auth", outcomes.record("second"));
    return true;
  });
  // The screen returns true, but for a sign-in that is no longer the pending one, so the URL must
  // not go to its successor either.
  EXPECT_FALSE(session.deliverCallback("wistmoor-auth://callback?code=c"));
  EXPECT_EQ(outcomes.seen, std::vector<std::string>{"first error: superseded by a newer sign-in"});
  EXPECT_TRUE(session.isPending());
}

TEST_F(BrowserAuthSessionTest, BrowserThatCannotOpenEndsTheSignInAtOnce) {
  browser.opens = false;
  session.start("https://idp/auth", "wistmoor-auth", outcomes.record("a"));
  // The completion has already run when start returns; the loop is not advanced here.
  EXPECT_EQ(outcomes.seen, std::vector<std::string>{"a error: the web browser could not be opened"});
  EXPECT_FALSE(session.isPending());
  EXPECT_FALSE(session.deliverCallback("wistmoor-auth://callback?code=1"));
  EXPECT_EQ(outcomes.seen.size(), 1u);
}

TEST_F(BrowserAuthSessionTest, NewerSignInSupersedesAndTakesTheCallback) {
  session.start("https://idp/1", "wistmoor-auth", outcomes.record("first"));
  session.start("https://idp/2", "wistmoor-auth", outcomes.record("second"));
  EXPECT_TRUE(session.deliverCallback("wistmoor-auth://callback?code=c"));
  // The first sign-in ends when the second starts, before any callback comes, hence this order.
  EXPECT_EQ(outcomes.seen, (std::vector<std::string>{"first error: superseded by a newer sign-in",
                                                     "second wistmoor-auth://callback?code=c"}));
  loop.advance(BrowserAuthSession::kTimeLimit * 2);
  EXPECT_EQ(outcomes.seen.size(), 2u);
}

TEST_F(BrowserAuthSessionTest, TimeLimitEndsTheSignInAndLateCallbacksAreRefused) {
  session.start("https://idp/1", "wistmoor-auth", outcomes.record("a"));
  // Checks both sides of the limit: nothing one second before it, the error exactly on it.
  loop.advance(BrowserAuthSession::kTimeLimit - std::chrono::seconds(1));
  EXPECT_TRUE(outcomes.seen.empty());
  loop.advance(std::chrono::seconds(1));
  EXPECT_EQ(outcomes.seen, std::vector<std::string>{"a error: no sign-in callback within 10 minutes"});
  EXPECT_FALSE(session.deliverCallback("wistmoor-auth://callback?code=late"));
  loop.advance(BrowserAuthSession::kTimeLimit * 3);
  EXPECT_EQ(outcomes.seen.size(), 1u);
  EXPECT_EQ(loop.activeTimers(), 0);
}

TEST_F(BrowserAuthSessionTest, SupersededSignInsTimerDoesNotEndTheNewerOne) {
  session.start("https://idp/1", "wistmoor-auth", outcomes.record("first"));
  loop.advance(std::chrono::minutes(6));
  session.start("https://idp/2", "wistmoor-auth", outcomes.record("second"));
  // Twelve minutes after the first start but six after the second, so a first timer left running
  // would have fired at minute ten.
  loop.advance(std::chrono::minutes(6));  // past the first one's limit
  EXPECT_TRUE(session.isPending());
  EXPECT_TRUE(session.deliverCallback("wistmoor-auth://callback?code=c"));
  ASSERT_FALSE(outcomes.seen.empty());
  EXPECT_EQ(outcomes.seen.back(), "second wistmoor-auth://callback?code=c");
}

}  // namespace
}  // namespace wistmoor
