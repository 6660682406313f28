// The waits: pauses growing 1.5 times with jitter, giving up after the limit,
// and the log lines they write.
#include <gtest/gtest.h>
#include <stdio.h>

#include "pkgs/clash/test_fixture.h"
#include "pkgs/logging/logging.h"

namespace clash {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A virtual clock that only moves when the wait sleeps.
struct FakeTime {
  // Starts at the clock's zero time point; only the sleep callback moves it forward.
  std::chrono::steady_clock::time_point now{};
  std::vector<nanoseconds> pauses;
  // The uniform draw is fixed. With 0.5 the jitter factor is 0.5 + 0.5 = 1, so every pause equals
  // the nominal one.
  WaitClock Clock(double uniform) {
    return {[this] { return now; },
            [this](nanoseconds d) {
              // Sleeping advances now, so the wait's limit check sees the time the pauses have
              // taken.
              pauses.push_back(d);
              now += d;
            },
            [uniform] { return uniform; }};
  }
};

// Captures the log lines written while alive.
class LogCapture {
 public:
  // Sends the log output to an anonymous temporary file; the destructor points logging back at
  // stderr (fd 2).
  LogCapture() : file_(tmpfile()) { logging::SetOutputFd(fileno(file_)); }
  ~LogCapture() {
    logging::SetOutputFd(2);
    fclose(file_);
  }
  // Flushes and rewinds before reading, so every line written so far is included.
  std::string Text() {
    fflush(file_);
    rewind(file_);
    std::string text;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, file_)) text.append(buf, n);
    return text;
  }

 private:
  FILE* file_;
};

class WaitTest : public testing::ManagerFixture {};

// Trace: the probe fails at 0s, 1s, 2.5s, 4.75s and 8.125s, and each of these is within 10s, so it
// pauses. At 13.1875s the limit has passed, so the failure is returned after five pauses.
TEST_F(WaitTest, ServiceWaitGivesUpAfterItsLimitWithGrowingPauses) {
  daemon_.reset();  // the socket is gone
  FakeTime time;
  manager_->SetWaitClock(time.Clock(0.5));  // each pause is exactly the nominal one
  LogCapture log;
  errors::Error err = manager_->WaitServiceUp(10s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("check service running: ")) << err.message();
  std::vector<nanoseconds> want = {1000ms, 1500ms, 2250ms, 3375ms, 5062500us};
  EXPECT_EQ(time.pauses, want);
  std::string text = log.Text();
  EXPECT_NE(text.find("msg=\"wait daemon failed, sleep (1s), err: check service running: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("sleep (3.375s)"), std::string::npos) << text;
  EXPECT_NE(text.find("level=warning msg=\"wait daemon give up, err: check service running: "),
            std::string::npos)
      << text;
}

// After 5.0625s the nominal pause is 7.59375s, which is at least 10s / 1.5, so every later pause
// is capped at 10s. It gives up past 60s, after ten pauses.
TEST_F(WaitTest, NominalPauseStopsAtTheLargest) {
  daemon_.reset();
  FakeTime time;
  manager_->SetWaitClock(time.Clock(0.5));
  (void)manager_->WaitServiceUp(60s);
  ASSERT_GT(time.pauses.size(), 8u);
  EXPECT_EQ(time.pauses[5], 7593750us);
  for (size_t i = 6; i < time.pauses.size(); ++i) EXPECT_EQ(time.pauses[i], 10s);
}

// u = 0 gives 0.5 times the first one-second pause, and u near 1 gives just under 1.5 times.
TEST_F(WaitTest, JitterStaysWithinHalfAndOneAndAHalfTimes) {
  daemon_.reset();
  for (double u : {0.0, 0.999999}) {
    FakeTime time;
    manager_->SetWaitClock(time.Clock(u));
    (void)manager_->WaitServiceUp(3s);
    ASSERT_FALSE(time.pauses.empty());
    EXPECT_GE(time.pauses[0], 500ms);
    EXPECT_LT(time.pauses[0], 1500ms);
  }
}

TEST_F(WaitTest, DaemonThatAnswersIsUpEvenWithoutCore) {
  FakeTime time;
  manager_->SetWaitClock(time.Clock(0.5));
  EXPECT_FALSE(manager_->WaitServiceUp(10s));
  EXPECT_TRUE(time.pauses.empty());
}

TEST_F(WaitTest, CoreThatAnswersItsRootWithAnyStatusIsUp) {
  RecordCore();  // the daemon reports our controller; its root answers 401
  FakeTime time;
  manager_->SetWaitClock(time.Clock(0.5));
  EXPECT_FALSE(manager_->WaitClashUp(15s));
  EXPECT_TRUE(time.pauses.empty());
  EXPECT_EQ(core_->Count("GET", "/"), 1u);
  EXPECT_EQ(core_->Requests().back().authorization, "Bearer s3cret");
}

// Pauses grow 10ms, 15ms, 22.5ms and so on, until the nominal pause reaches one second and stays
// there.
TEST_F(WaitTest, CoreWaitStartsAtTenMillisecondsAndStopsAtOneSecond) {
  RecordCore();
  core_.reset();  // nobody answers on the controller port
  FakeTime time;
  manager_->SetWaitClock(time.Clock(0.5));
  errors::Error err = manager_->WaitClashUp(5s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("wait clash up: ")) << err.message();
  ASSERT_GT(time.pauses.size(), 3u);
  EXPECT_EQ(time.pauses[0], 10ms);
  EXPECT_EQ(time.pauses[1], 15ms);
  EXPECT_EQ(time.pauses.back(), 1s);
}

// Values of a second or more are split into hours, minutes and seconds. Once hours are shown, zero
// minutes are shown too, as in 1h0m0s.
TEST(FormatDuration, GoStyleTexts) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0ns, "0s"},      {1s, "1s"},     {1500ms, "1.5s"},     {3375ms, "3.375s"},
      {750ms, "750ms"}, {10ms, "10ms"}, {1234us, "1.234ms"},  {15us, "15µs"},
      {999ns, "999ns"}, {123s, "2m3s"}, {123500ms, "2m3.5s"}, {3600s, "1h0m0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace clash
