/*
 * Exercises Deadline on real io_contexts. The tests check five things: it fires no earlier than
 * asked and within a grain plus slack, a destroyed one never fires, and a shorter one armed after
 * a longer one fires first. They also check that a callback can drop another deadline due
 * alongside it, and that each io_context keeps its own timer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "core/net/stream.h"

namespace core {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Runs the io_context until `done` or the time limit; deadlines keep their
// shared timer armed, so run() alone would not return.
void RunUntil(asio::io_context& io, const bool& done, milliseconds limit = milliseconds(2000)) {
  // run_for in 5 ms slices lets done and the time limit be checked between passes.
  auto end = Clock::now() + limit;
  while (!done && Clock::now() < end) io.run_for(milliseconds(5));
}

TEST(Deadline, FiresNotBeforeItsTimeAndAtMostAGrainLate) {
  asio::io_context io;
  Clock::time_point fired{};
  bool done = false;
  auto start = Clock::now();
  Deadline d(io.get_executor(), milliseconds(60), [&] {
    fired = Clock::now();
    done = true;
  });
  RunUntil(io, done);
  ASSERT_TRUE(done);
  EXPECT_TRUE(d.expired());
  EXPECT_GE(fired - start, milliseconds(60));
  // For a 60 ms deadline and a 50 ms grain the bound is 210 ms; the extra 100 ms absorbs
  // scheduling delay.
  EXPECT_LT(fired - start, milliseconds(60) + kDeadlineGrain + milliseconds(100));
}

TEST(Deadline, DroppedDeadlineNeverFires) {
  asio::io_context io;
  bool fired = false, done = false;
  {
    Deadline d(io.get_executor(), milliseconds(10), [&] { fired = true; });
  }
  // This deadline gives the loop something to wait for well past the dropped one's time, so a
  // stray firing would be seen.
  Deadline later(io.get_executor(), milliseconds(80), [&] { done = true; });
  RunUntil(io, done);
  EXPECT_TRUE(done);
  EXPECT_FALSE(fired);
}

TEST(Deadline, EarlierDeadlineArmedAfterALaterOneFiresFirst) {
  asio::io_context io;
  int order = 0, late_at = 0, early_at = 0;
  bool done = false;
  auto start = Clock::now();
  Clock::time_point early_fired{};
  Deadline late(io.get_executor(), milliseconds(1500), [&] {
    late_at = ++order;
    done = true;
  });
  // The 1500 ms deadline armed the shared timer first; this one rounds up to a far earlier time,
  // so adding it re-arms the timer.
  Deadline early(io.get_executor(), milliseconds(30), [&] {
    early_at = ++order;
    early_fired = Clock::now();
  });
  RunUntil(io, done, milliseconds(3000));
  EXPECT_EQ(early_at, 1);
  EXPECT_EQ(late_at, 2);
  EXPECT_LT(early_fired - start, milliseconds(500));
}

TEST(Deadline, CallbackMayDropAnotherDeadlineDueAtTheSameTime) {
  asio::io_context io;
  auto second = std::make_unique<bool>(false);
  bool* second_fired = second.get();
  std::unique_ptr<Deadline> other;
  bool done = false;
  // Both fall into the same grain; whichever runs first drops the other.
  Deadline first(io.get_executor(), milliseconds(20), [&] {
    other.reset();
    done = true;
  });
  // Its destructor, run from first's callback, empties its callback and unlists it, so it cannot
  // fire whether or not it was already taken into the running batch.
  other = std::make_unique<Deadline>(io.get_executor(), milliseconds(20),
                                     [second_fired] { *second_fired = true; });
  RunUntil(io, done);
  EXPECT_TRUE(done);
  EXPECT_FALSE(*second);
}

TEST(Deadline, SeparateIoContextsKeepSeparateTimers) {
  for (int round = 0; round < 2; ++round) {
    asio::io_context io;
    bool done = false;
    // A fresh io_context each round gets its own service and timer, so the second round shows
    // nothing carries over from the destroyed first one.
    Deadline d(io.get_executor(), milliseconds(10), [&] { done = true; });
    RunUntil(io, done);
    EXPECT_TRUE(done) << "round " << round;
  }
}

}  // namespace
}  // namespace core
