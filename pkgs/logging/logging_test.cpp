/*
 * Tests the logger's line format and its dispatch. FormatEntry is checked for quoting, field order
 * and local-time offsets. Log is checked through a pipe that stands in for the output descriptor,
 * a recording hook, and a death test for the fatal exit.
 */
#include "pkgs/logging/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

namespace logging {
namespace {

TEST(FormatEntry, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string message;
    std::string expected_msg;
  };
  // Each case pairs a message with the exact msg= token it must produce: plain tokens stay bare,
  // while a blank, an empty text, a quote or a newline forces a quoted, escaped form.
  const Case cases[] = {
      {"started", "msg=started"},
      {"AppVersion: 158", "msg=\"AppVersion: 158\""},
      {"", "msg=\"\""},
      {"say \"hi\"\n", "msg=\"say \\\"hi\\\"\\n\""},
      {"a/b@c.d-e_f+g^h", "msg=a/b@c.d-e_f+g^h"},
  };
  for (const auto& c : cases) {
    Entry e{Level::kInfo, std::chrono::system_clock::now(), c.message, {}};
    std::string line = FormatEntry(e);
    // The token is searched for between a blank and the newline, which pins it as the whole last
    // element of the line; that holds because the entry has no fields.
    EXPECT_NE(line.find(" " + c.expected_msg + "\n"), std::string::npos) << line;
  }
}

TEST(FormatEntry, TimeLevelMessageThenSortedFields) {
  // TZ is process-wide and tzset re-reads it; UTC makes the epoch print with a Z suffix, and TZ is
  // cleared at the end so later tests see the default zone.
  setenv("TZ", "UTC", 1);
  tzset();
  Entry e{Level::kWarning, std::chrono::system_clock::from_time_t(0), "x", {{"zeta", "1"}, {"alpha", "two words"}}};
  EXPECT_EQ(FormatEntry(e),
            "time=\"1970-01-01T00:00:00Z\" level=warning msg=x alpha=\"two words\" zeta=1\n");
  setenv("TZ", "UTC-9", 1);  // POSIX sign: nine hours east
  tzset();
  // The first 32 characters are exactly the time field: 6 for time=", 25 for the timestamp with
  // its offset, and 1 for the closing quote.
  EXPECT_EQ(FormatEntry(e).substr(0, 32), "time=\"1970-01-01T09:00:00+09:00\"");
  unsetenv("TZ");
  tzset();
}

// Asks for every level, yet the test below expects it to record only the two entries at or above
// info.
class Recorder : public Hook {
 public:
  std::vector<Level> Levels() const override { return AllLevels(); }
  void Fire(const Entry& e) override { seen.push_back(e); }
  std::vector<Entry> seen;
};

TEST(Log, DropsBelowInfoAndFiresHooks) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SetOutputFd(fds[1]);
  auto rec = std::make_shared<Recorder>();
  AddHook(rec);
  Infof("hello {}", 1);
  Debugf("hidden");
  Log(Level::kTrace, "hidden too");
  Errorf("bad: {}", "thing");
  // Standard error is restored and the write end closed before reading, so the single read returns
  // what was written without waiting on an open writer.
  SetOutputFd(STDERR_FILENO);
  close(fds[1]);
  std::string out(4096, '\0');
  out.resize(read(fds[0], out.data(), out.size()));
  close(fds[0]);
  // The regex accepts only info or error lines with a quoted message, so exactly two matches means
  // the debug and trace entries never reached the output.
  std::regex line(R"(time="[^"]+" level=(info|error) msg="[^"]+"\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator()), 2)
      << out;
  ASSERT_EQ(rec->seen.size(), 2u);
  EXPECT_EQ(rec->seen[1].message, "bad: thing");
}

TEST(Log, FatalEndsProcessWithStatusOne) {
  EXPECT_EXIT(Fatalf("cannot go on"), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace logging
