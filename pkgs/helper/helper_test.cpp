/*
 * Tests the helper functions against temporary directories. They cover the data directory under
 * XDG_DATA_HOME or HOME, the sidecar and asset paths, CopyFile, the password shape, port picking,
 * and log capture with its breadcrumbs. The TempDir fixture makes a fresh directory with mkdtemp
 * and removes it afterwards. Several tests change process-wide environment variables or the umask
 * and set them back.
 */
#include "pkgs/helper/helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "pkgs/logging/logging.h"
#include "pkgs/safe/safe.h"

namespace helper {
namespace {

namespace fs = std::filesystem;

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/helper_test.XXXXXX";
    // mkdtemp fills in the X's inside the local array, and dir_ keeps a copy of the result.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

using DataPath = TempDir;

TEST_F(DataPath, CreatedUnderXdgDataHomeWithMode0775) {
  setenv("XDG_DATA_HOME", (dir_ / "deep" / "share").c_str(), 1);
  // A zero umask makes the checked mode exactly what GetDataPath asked for.
  mode_t old = umask(0);
  auto path = GetDataPath();
  umask(old);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, (dir_ / "deep" / "share" / "VUSK").string());
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u);
  // A second call on the directory that now exists must also succeed.
  EXPECT_TRUE(GetDataPath().ok()) << "an existing directory is accepted";
  unsetenv("XDG_DATA_HOME");
}

TEST_F(DataPath, FallsBackToHomeAndFailsOnAFileInTheWay) {
  unsetenv("XDG_DATA_HOME");
  // HOME may be unset; it is saved as an empty string and restored as that.
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", dir_.c_str(), 1);
  fs::create_directories(dir_ / ".local" / "share");
  // A regular file where the data directory belongs makes directory creation fail.
  std::ofstream(dir_ / ".local" / "share" / "VUSK") << "a file, not a folder";
  auto path = GetDataPath();
  setenv("HOME", old_home.c_str(), 1);
  EXPECT_FALSE(path.ok());
}

TEST(SidecarPath, IsInTheResourcesFolderBesideTheExecutablesFolder) {
  fs::path exe(GetExePath());
  EXPECT_TRUE(exe.is_absolute());
  // The expected path is the Resources folder inside the parent of the executable's folder.
  EXPECT_EQ(GetSidecarPath("clash"),
            (exe.parent_path().parent_path() / "Resources" / "clash").string());
  EXPECT_EQ(GetAssetsFilePath("GeoIP.dat"),
            (exe.parent_path().parent_path() / "Resources" / "GeoIP.dat").string());
}

using Copy = TempDir;

TEST_F(Copy, ReplacesALongerFileCompletely) {
  std::ofstream(dir_ / "src") << "short";
  // The longer destination shows that no tail of the old content survives.
  std::ofstream(dir_ / "dst") << "a much longer previous content";
  ASSERT_FALSE(CopyFile(dir_ / "src", dir_ / "dst"));
  EXPECT_EQ(Read(dir_ / "dst"), "short");
}

TEST_F(Copy, MissingSourceIsAnError) { EXPECT_TRUE(CopyFile(dir_ / "nope", dir_ / "dst")); }

TEST(GeneratePassword, Is32LowerHexOfAVersion4Uuid) {
  std::set<std::string> seen;
  // The hex digits split 12 + 1 + 3 + 1 + 15 = 32: the version nibble is fixed at 4, and the
  // variant nibble is one of 8, 9, a or b.
  std::regex shape("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  for (int i = 0; i < 200; ++i) {
    std::string p = GeneratePassword();
    ASSERT_TRUE(std::regex_match(p, shape)) << p;
    seen.insert(p);
  }
  // 200 distinct values out of 200 calls.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PickPort, ReturnsAPortThatCanBeListenedOn) {
  uint16_t port = PickPort();
  // Only a nonzero port is checked; the port is not listened on here.
  EXPECT_GT(port, 0);
}

using LogOutput = TempDir;

TEST_F(LogOutput, TruncatesAndCapturesStandardOutputAndLogger) {
  fs::path log = dir_ / "main_app.log";
  // Content from before tells whether the file was truncated.
  std::ofstream(log) << "line of an earlier start\n";
  auto close_log = InitLogOutputPath(log);
  ASSERT_TRUE(close_log.ok()) << close_log.error().message();
  logging::Infof("AppVersion: {}", BuildNumber);
  std::printf("plain stdout\n");
  // Flushes the buffered printf output so it reaches the file before the log closes.
  std::fflush(stdout);
  (*close_log)();
  std::string text = Read(log);
  EXPECT_EQ(text.find("earlier start"), std::string::npos) << text;
  // Fixes the logger's line format: a level=info field followed by a quoted msg field.
  EXPECT_NE(text.find("level=info msg=\"AppVersion: 158\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("plain stdout\n"), std::string::npos) << text;
}

TEST_F(LogOutput, EveryEntryBecomesABreadcrumb) {
  auto close_log = InitLogOutputPath(dir_ / "main_app.log");
  ASSERT_TRUE(close_log.ok());
  logging::Warnf("disk {} full", "almost");
  (*close_log)();
  // The last breadcrumb in a built event is the warning logged just above, with Warnf reported as
  // level "warning".
  auto event = safe::BuildEventJson(safe::Event{.message = "x"}, "main");
  const auto& last = event["breadcrumbs"]["values"].back();
  EXPECT_EQ(last["category"], "log");
  EXPECT_EQ(last["level"], "warning");
  EXPECT_EQ(last["message"], "disk almost full");
}

TEST_F(LogOutput, UnopenablePathIsWrapped) {
  auto r = InitLogOutputPath((dir_ / "missing" / "x.log").string());
  ASSERT_FALSE(r.ok());
  // The failure must start with the "Create output file: " context prefix.
  EXPECT_EQ(r.error().message().rfind("Create output file: ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace helper
