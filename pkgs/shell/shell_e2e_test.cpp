// The desktop window under a virtual X display: the page loads through the
// window's URI scheme, calls the control API, is drawn at its size, and
// closing the window hides it without ending the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Forks, and in the child puts the given descriptors on stdin and stdout (a negative one leaves
// that stream inherited), closes descriptors 3 to 1023 except keep_fd, then execs argv[0] through
// PATH. Exit status 127 means exec failed. The parent gets the child's pid, or -1 if fork failed.
pid_t Spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd, int keep_fd = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (stdin_fd >= 0) dup2(stdin_fd, 0);
  if (stdout_fd >= 0) dup2(stdout_fd, 1);
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keep_fd) close(fd);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Reads one line from `fd` within `limit`; nothing on timeout or end of file.
std::optional<std::string> ReadLine(int fd, std::string& buffer, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // Lines already buffered are returned without polling, so one read that holds several lines
    // serves several calls.
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    // The time left is recomputed on each pass, so limit bounds the whole call rather than each
    // poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error ends the call; bytes already buffered stay for the next call.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    // Zero is end of file; a negative value is a read error.
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// The first line not yet taken that starts with `prefix`, waiting for more
// output when there is none. Lines arrive in the order the driver's listeners
// run, which this does not depend on.
struct Lines {
  std::string buffer;
  std::vector<std::string> unread;
};

// Earlier lines are scanned oldest first, so a line read while waiting for another prefix is not
// lost. Otherwise it reads new lines, each within 60 seconds, and keeps the ones that do not
// match. Example: if "STARTUP {...}" arrives before "READY 1", it stays in unread for the next
// Expect.
std::optional<std::string> Expect(int fd, Lines& lines, const std::string& prefix) {
  for (;;) {
    for (auto it = lines.unread.begin(); it != lines.unread.end(); ++it) {
      if (it->starts_with(prefix)) {
        std::string line = *it;
        lines.unread.erase(it);
        return line;
      }
    }
    auto line = ReadLine(fd, lines.buffer, std::chrono::seconds(60));
    if (!line) return std::nullopt;
    lines.unread.push_back(*line);
  }
}

// The box starts empty, with left and top very large and right and bottom at -1, so the first
// point sets all four. Width and height count pixels inclusively: left 10 and right 369 give 360.
struct Box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

struct Shot {
  GdkPixbuf* pixbuf = nullptr;
  Box drawn;               // every pixel that is not the black background
  double page_share = 0;   // share of the drawn box in the page's background colour
  bool has_strip = false;  // the drag strip's colour is there
};

// Grabs the whole root window and scans every pixel. A non-black pixel widens the drawn box, and
// exact matches of two colours count the page background or set has_strip. page_share is
// background pixels over box area: a 360 by 660 box with 190,080 background pixels gives 0.8.
Shot Screenshot() {
  Shot shot;
  GdkWindow* root = gdk_get_default_root_window();
  shot.pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                           gdk_window_get_height(root));
  int w = gdk_pixbuf_get_width(shot.pixbuf), h = gdk_pixbuf_get_height(shot.pixbuf);
  int stride = gdk_pixbuf_get_rowstride(shot.pixbuf),
      channels = gdk_pixbuf_get_n_channels(shot.pixbuf);
  const guchar* px = gdk_pixbuf_get_pixels(shot.pixbuf);
  // Rows are stride bytes apart, which can exceed width times channels; only the first three
  // channels are read.
  auto at = [&](int x, int y) { return px + y * stride + x * channels; };
  long page = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = at(x, y);
      // Xvfb runs with -br, so pure black is the bare screen and is left out of the box.
      if (p[0] == 0 && p[1] == 0 && p[2] == 0) continue;
      shot.drawn.left = std::min(shot.drawn.left, x);
      shot.drawn.right = std::max(shot.drawn.right, x);
      shot.drawn.top = std::min(shot.drawn.top, y);
      shot.drawn.bottom = std::max(shot.drawn.bottom, y);
      if (p[0] == 0x3e && p[1] == 0x3e && p[2] == 0x3e) ++page;
      if (p[0] == 0x2f && p[1] == 0x2f && p[2] == 0x2f) shot.has_strip = true;
    }
  }
  // With no non-black pixel, right stays -1 and the share stays 0 instead of being computed from
  // an empty box.
  if (shot.drawn.right >= 0) {
    shot.page_share = double(page) / (double(shot.drawn.width()) * shot.drawn.height());
  }
  return shot;
}

class ShellWindowTest : public ::testing::Test {
 protected:
  // Xvfb chooses a display and writes its number to the pipe given by -displayfd. That write end
  // survives Spawn's descriptor closing as keep_fd. The parent closes its copy, so ReadLine
  // reaches end of file if Xvfb exits without writing.
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vusk-shell-e2e-" + std::to_string(getpid()));
    fs::create_directories(home_);
    int display_pipe[2];
    ASSERT_EQ(pipe(display_pipe), 0);
    xvfb_ = Spawn({"Xvfb", "-displayfd", std::to_string(display_pipe[1]), "-screen", "0",
                   "1024x768x24", "-nolisten", "tcp", "-br"},
                  -1, -1, display_pipe[1]);
    close(display_pipe[1]);
    std::string buffer;
    auto number = ReadLine(display_pipe[0], buffer, std::chrono::seconds(20));
    close(display_pipe[0]);
    ASSERT_TRUE(number) << "Xvfb did not start";
    display_ = ":" + *number;
  }

  // The driver may still be running if a test stopped early, so it is killed outright, while Xvfb
  // gets SIGTERM; both are reaped.
  void TearDown() override {
    if (driver_ > 0) {
      kill(driver_, SIGKILL);
      waitpid(driver_, nullptr, 0);
    }
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
    if (to_driver_ >= 0) close(to_driver_);
    if (from_driver_ >= 0) close(from_driver_);
    fs::remove_all(home_);
  }

  // Starts the driver on the display with a private home; its pipes stay open.
  void StartDriver(std::vector<std::string> args) {
    // setenv changes this process's environment, which the forked driver inherits, so its data,
    // cache and config go under the private home.
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("LANG", "C.UTF-8", 1);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    // SHELL_E2E_DRIVER is a build definition giving the driver's path; it becomes argv[0].
    args.insert(args.begin(), SHELL_E2E_DRIVER);
    driver_ = Spawn(args, in[0], out[1]);
    // The parent closes the child's ends, so the driver's exit gives end of file on from_driver_.
    close(in[0]);
    close(out[1]);
    to_driver_ = in[1];
    from_driver_ = out[0];
  }

  fs::path home_;
  int to_driver_ = -1, from_driver_ = -1;
  Lines out_;
  std::string display_;
  pid_t xvfb_ = -1;
  pid_t driver_ = -1;
};

TEST_F(ShellWindowTest, ShowsThePageAnswersTheApiAndHidesOnClose) {
  StartDriver({});
  int from_driver = from_driver_, to_driver = to_driver_;
  Lines& out = out_;

  ASSERT_TRUE(Expect(from_driver, out, "READY 1"));
  // STARTUP and VERSION are taken by prefix, whatever order the driver printed them in.
  EXPECT_EQ(Expect(from_driver, out, "STARTUP "), R"(STARTUP {"autorun":false})");
  auto version = Expect(from_driver, out, "VERSION ");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, R"(VERSION {"status":"OK"})");

  // The test process opens the same display, set in DISPLAY by StartDriver, to take screenshots.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The page draws asynchronously: look again until its colours show.
  Shot shot;
  for (auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;) {
    // The previous shot's pixbuf is released before it is replaced.
    if (shot.pixbuf) g_object_unref(shot.pixbuf);
    shot = Screenshot();
    // Stops once most of the box is page colour and the strip shows; after 20 seconds the last
    // shot is checked as it is.
    if (shot.page_share > 0.5 && shot.has_strip) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_NE(shot.pixbuf, nullptr);
  // Saved in the working directory so a failed expectation can be inspected.
  gdk_pixbuf_save(shot.pixbuf, "shell_window.png", "png", nullptr, nullptr);
  g_object_unref(shot.pixbuf);
  // The page is 360 wide, and the window is fixed-size.
  EXPECT_EQ(shot.drawn.width(), 360);
  // The page is 624 high; the menu bar sits above it.
  EXPECT_GE(shot.drawn.height(), 624);
  EXPECT_LE(shot.drawn.height(), 624 + 60);
  EXPECT_GT(shot.page_share, 0.5) << "the window does not show the page (see shell_window.png)";
  EXPECT_TRUE(shot.has_strip);

  ASSERT_EQ(write(to_driver, "close\n", 6), 6);
  auto closed = Expect(from_driver, out, "CLOSED ");
  ASSERT_TRUE(closed);
  // Status 204 with visible=0 shows that the close route hides the window; ENDED and exit status 0
  // then show that the program ends only through the app:shutdown answer.
  EXPECT_EQ(*closed, "CLOSED 204 visible=0");
  EXPECT_TRUE(Expect(from_driver, out, "ENDED")) << "the page did not answer app:shutdown";
  int status = -1;
  waitpid(driver_, &status, 0);
  // Reset so TearDown does not kill or wait on a pid already reaped.
  driver_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// With autorun the window starts hidden. The reload command makes the page report ready a second
// time, and that ready again gets STARTUP with the same flag.
TEST_F(ShellWindowTest, AutorunKeepsTheWindowHiddenAndReloadsAreAnsweredAgain) {
  StartDriver({"autorun"});
  ASSERT_TRUE(Expect(from_driver_, out_, "READY 1"));
  EXPECT_EQ(Expect(from_driver_, out_, "STARTUP "), R"(STARTUP {"autorun":true})");
  ASSERT_EQ(write(to_driver_, "visible\n", 8), 8);
  EXPECT_EQ(Expect(from_driver_, out_, "VISIBLE "), "VISIBLE 0");
  ASSERT_EQ(write(to_driver_, "reload\n", 7), 7);
  ASSERT_TRUE(Expect(from_driver_, out_, "READY 2"));
  EXPECT_EQ(Expect(from_driver_, out_, "STARTUP "), R"(STARTUP {"autorun":true})");
}

}  // namespace
