// The splash on a screen: the x64 package, installed under Wine in a prefix
// that draws on a virtual screen (Xvfb), its launcher started as installed
// with the shipped configuration (splash=splash.bmp) and our jvm.dll, whose
// main opens the application's window a few seconds after it was called, or
// returns at once and leaves a thread that opens it a second later. While
// the runtime starts, the splash's picture is in the middle of the screen
// (its green signal, centred); once the application's window is there, the
// launcher's log says so and the splash is gone from the screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/wine/sim.h"
#include "tests/wine/wine_prefix.h"

namespace zen::winetest {
namespace {

namespace fs = std::filesystem;

const char kHome[] = "C:\\Program Files\\Sidereon\\Tramvolo";
const char kRecord[] = "C:\\jvm-record.txt";
// The signal at the centre of resources/icon/splash.bmp (draw_splash.py's
// SIGNAL), a square of 24 px.
const uint32_t kSignal = 0x12D65A;
const int kSignalSide = 24;
// When the stand-in runtime's main opens the application's window.
const char kWindowAfterMs[] = "3000";

bool isSignal(uint32_t pixel) {
  for (int shift : {16, 8, 0}) {
    const int a = pixel >> shift & 0xFF, b = kSignal >> shift & 0xFF;
    if (std::abs(a - b) > 3) return false;
  }
  return true;
}

// Where the signal's pixels are on the screen: their bounding box, and how
// many there are.
struct Found {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1, count = 0;
};
Found findSignal(const Screenshot& shot) {
  Found f;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x)
      if (isSignal(shot.at(x, y))) {
        f.left = std::min(f.left, x);
        f.right = std::max(f.right, x);
        f.top = std::min(f.top, y);
        f.bottom = std::max(f.bottom, y);
        ++f.count;
      }
  return f;
}

// Waits, within `seconds`, for a condition on what there is; true once it
// holds.
bool waitUntil(double seconds, const std::function<bool()>& holds) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (holds()) return true;
    usleep(20000);
  }
  return holds();
}

class WineSplash : public ::testing::Test {
 protected:
  void SetUp() override {
    ZEN_REQUIRE_WINE();
    const std::string screen = missingScreenTools();
    if (!screen.empty() && wineRequired()) FAIL() << "wine suite cannot run: " << screen;
    if (!screen.empty()) GTEST_SKIP() << "wine suite not run: " << screen;
    for (const char* tool : {"wixl", "msibuild", "msiinfo"})
      if (test::run("/usr/bin/env", {"sh", "-c", std::string("command -v ") + tool}).status != 0) {
        const std::string missing = std::string("no ") + tool + " (apt-get install wixl msitools)";
        if (wineRequired()) FAIL() << "wine suite cannot run: " << missing;
        GTEST_SKIP() << "wine suite not run: " << missing;
      }
    // The package as scripts/package makes it: the shipped 32-bit starter
    // and check beside the 64-bit launcher.
    const std::string starters = windowsBinDir("x86");
    for (const char* file : {"Zentrak.exe", "zencheck.exe"})
      if (!fs::exists(starters + "/" + file)) {
        const std::string missing = starters + "/" + file +
                                    " missing (cmake --preset windows && cmake --build --preset "
                                    "windows)";
        if (wineRequired()) FAIL() << "wine suite cannot run: " << missing;
        GTEST_SKIP() << "wine suite not run: " << missing;
      }
    msi_ = dir_ / "Tramvolo-x64.msi";
    const test::RunResult made =
        test::run(test::sourceDir() + "/packaging/make-msi",
                  {"x64", "1.0.0", starters, windowsBinDir(),
                   test::sourceDir() + "/packaging/Zentraker.cfg", msi_, ZEN_BOOKING_JAR});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }

  void showsUntilTheApplicationsWindow(const std::string& window, const std::string& ms);

  test::TempDir dir_;
  std::string msi_;
};

// The agent's log, which the shipped configuration puts below the user's
// local application data; "" until it is there.
std::string agentLog(const WinePrefix& prefix) {
  const fs::path users = prefix.host("C:\\users");
  if (!fs::is_directory(users)) return std::string();
  for (const auto& user : fs::directory_iterator(users)) {
    const fs::path log = user.path() / "AppData/Local/Tramvolo/zenjrun.log";
    if (fs::exists(log)) return test::readFile(log);
  }
  return std::string();
}

// The log's line that starts with `start` and holds `with`, or "".
std::string lineOf(const std::string& log, const std::string& start, const std::string& with) {
  for (const std::string& line : lines(log))
    if (line.rfind(start, 0) == 0 && line.find(with) != std::string::npos) return line;
  return std::string();
}

// The splash shown and closed as the application's window appears, the
// window opened as `window` (an environment variable of the stand-in runtime)
// says, `ms` milliseconds after main was called.
void WineSplash::showsUntilTheApplicationsWindow(const std::string& window, const std::string& ms) {
  VirtualScreen screen(1024, 768);
  ASSERT_FALSE(screen.display().empty()) << screen.error();
  WinePrefix prefix(screen.display());
  const test::RunResult installed = prefix.wine({"msiexec", "/i", zPath(msi_), "/qn"}, {}, 300);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  ASSERT_TRUE(fs::exists(prefix.host(std::string(kHome) + "\\splash.bmp")));
  installRecordingRuntime(prefix);

  // The launcher as the starter starts it: the installed program, in the
  // installation folder, with the agent's identity.
  const std::string program = std::string(kHome) + "\\zenjrun.exe";
  test::RunOptions options;
  options.env = prefix.environment({{"ZEN_JVM_RECORD", kRecord}, {window, ms}});
  options.workingDirectory = prefix.host(kHome);
  int pid = test::spawn(
      "/usr/bin/env", {loaderFor(prefix.hostFile(program)), program, "ABC1", "JS", "1V", "7F3D21"},
      options, dir_ / "launcher.out", dir_ / "launcher.err");
  struct Ender {  // a launcher that a failed assertion leaves running
    int& pid;
    ~Ender() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        test::waitFor(pid, 10);
      }
    }
  } ender{pid};
  auto ended = [&] {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid ? (pid = -1, true) : false;
  };
  auto told = [&] {
    return "log:\n" + agentLog(prefix) + "record:\n" + test::readFile(prefix.host(kRecord)) +
           "launcher:\n" + test::readFile(dir_ / "launcher.out") +
           test::readFile(dir_ / "launcher.err");
  };

  // Shown: the log says so (or why not), then the picture is on the screen.
  // The bounds end only a launcher that never gets there.
  std::string shown;
  waitUntil(60, [&] {
    const std::string log = agentLog(prefix);
    shown = lineOf(log, "Splash ", " shown after ");
    return !shown.empty() || !lineOf(log, "Splash ", " not shown: ").empty() || pid < 0 || ended();
  });
  ASSERT_FALSE(shown.empty()) << told();
  EXPECT_TRUE(shown.find("splash.bmp shown after ") != std::string::npos) << shown;
  Screenshot shot;
  Found signal;
  waitUntil(10, [&] {
    shot = screenshot(screen.display());
    signal = findSignal(shot);
    return !shot.error.empty() || signal.count == kSignalSide * kSignalSide;
  });
  ASSERT_EQ(shot.error, "");
  ASSERT_EQ(shot.width, screen.width());
  // The whole signal, unscaled, in the middle of the screen (the splash is
  // centred on the only monitor, where the mouse is).
  EXPECT_EQ(signal.count, kSignalSide * kSignalSide) << told();
  EXPECT_EQ(signal.right - signal.left + 1, kSignalSide);
  EXPECT_EQ(signal.bottom - signal.top + 1, kSignalSide);
  EXPECT_LE(std::abs(signal.left + signal.right + 1 - screen.width()), 2)
      << signal.left << ".." << signal.right;
  EXPECT_LE(std::abs(signal.top + signal.bottom + 1 - screen.height()), 2)
      << signal.top << ".." << signal.bottom;

  // Closed once the application's window is there: the log says so, and the
  // middle of the screen no longer shows the splash (the window lies in the
  // top left corner).
  std::string closed;
  waitUntil(60, [&] {
    closed = lineOf(agentLog(prefix), "Splash closed after ", ": ");
    return !closed.empty() || pid < 0 || ended();
  });
  ASSERT_FALSE(closed.empty()) << told();
  EXPECT_NE(closed.find(" ms: the application's window appeared."), std::string::npos) << closed;
  waitUntil(10, [&] {
    shot = screenshot(screen.display());
    return !shot.error.empty() || findSignal(shot).count == 0;
  });
  ASSERT_EQ(shot.error, "");
  EXPECT_EQ(findSignal(shot).count, 0) << "the splash is still on the screen";
  EXPECT_FALSE(isSignal(shot.at(screen.width() / 2, screen.height() / 2)));

  // The launcher ran the application to its end, and the window was its.
  int status = -1;
  if (pid > 0) {
    status = test::waitFor(pid, 60);
    pid = -1;
  }
  EXPECT_EQ(status, 0) << told();
  const std::string record = test::readFile(prefix.host(kRecord));
  EXPECT_NE(record.find("window shown\n"), std::string::npos) << record;
  // Where main returned before the window was there, it did so first.
  const size_t returned = record.find("main returned\n");
  if (returned != std::string::npos) {
    EXPECT_LT(returned, record.find("window shown\n")) << record;
  }
  const std::string log = agentLog(prefix);
  EXPECT_LT(log.find(shown), log.find(closed)) << log;
}

// main itself opens the window, a few seconds after it was called.
TEST_F(WineSplash, ShowsCentredWhileTheRuntimeStartsAndGoesWhenTheApplicationsWindowAppears) {
  showsUntilTheApplicationsWindow("ZEN_JVM_WINDOW", kWindowAfterMs);
}

// main returns at once, and a thread of the application opens the window a
// second later, as a window application's event thread does: the splash
// stays past main's return until the window is there.
TEST_F(WineSplash, StaysPastMainsReturnUntilTheWindowFromAnotherThread) {
  showsUntilTheApplicationsWindow("ZEN_JVM_WINDOW_LATER", "1000");
}

// xwd's pictures, read: the header's numbers most significant byte first, the
// pixels in the byte order and masks the header names.
std::string xwd(uint32_t byteOrder, uint32_t bitsPerPixel, const std::vector<uint32_t>& pixels,
                int width) {
  const uint32_t bytes = bitsPerPixel / 8;
  const uint32_t bytesPerLine = (width * bytes + 3) / 4 * 4;
  const std::string name = "root";
  const uint32_t headerSize = 100 + name.size() + 1;
  const uint32_t header[25] = {headerSize,
                               7,
                               2,
                               24,
                               uint32_t(width),
                               uint32_t(pixels.size() / width),
                               0,
                               byteOrder,
                               32,
                               byteOrder,
                               32,
                               bitsPerPixel,
                               bytesPerLine,
                               4,
                               0xFF0000,
                               0xFF00,
                               0xFF,
                               8,
                               256,
                               1,
                               uint32_t(width),
                               uint32_t(pixels.size() / width),
                               0,
                               0,
                               0};
  std::string out;
  for (uint32_t v : header)
    for (int shift : {24, 16, 8, 0}) out += char(v >> shift & 0xFF);
  out += name + '\0';
  out += std::string(12, '\x7f');  // one colour entry, unused by TrueColor
  for (size_t row = 0; row < pixels.size() / width; ++row) {
    std::string line;
    for (int x = 0; x < width; ++x) {
      const uint32_t p = pixels[row * width + x];
      for (uint32_t i = 0; i < bytes; ++i)
        line += char(byteOrder == 0 ? p >> (8 * i) & 0xFF : p >> (8 * (bytes - 1 - i)) & 0xFF);
    }
    out += line + std::string(bytesPerLine - line.size(), '\0');
  }
  return out;
}

TEST(Xwd, ReadsPixelsInEitherByteOrderAndWidth) {
  const std::vector<uint32_t> pixels = {0x12D65A, 0x000000, 0xFFFFFF, 0x2F6FC8, 0x010203, 0x800000};
  for (uint32_t order : {0u, 1u})
    for (uint32_t bits : {24u, 32u}) {
      const Screenshot shot = readXwd(xwd(order, bits, pixels, 3));
      ASSERT_EQ(shot.error, "") << order << " " << bits;
      EXPECT_EQ(shot.width, 3);
      EXPECT_EQ(shot.height, 2);
      EXPECT_EQ(shot.pixels, pixels) << order << " " << bits;
      EXPECT_EQ(shot.at(2, 1), 0x800000u);
    }
}

TEST(Xwd, RefusesWhatIsNoTrueColorPictureOrIsCutShort) {
  const std::string whole = xwd(0, 32, {1, 2, 3, 4}, 2);
  std::string pseudo = whole;
  pseudo[13 * 4 + 3] = 3;  // PseudoColor
  const std::string cases[] = {"", whole.substr(0, 99), whole.substr(0, whole.size() - 1), pseudo};
  for (const std::string& bytes : cases)
    EXPECT_NE(readXwd(bytes).error, "") << bytes.size() << " bytes";
}

}  // namespace
}  // namespace zen::winetest
