// The Wine suite's Linux side: a Wine prefix of the test program's own, the
// Windows programs run in it, and their message boxes read by boxwatch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace zen::winetest {

using Env = std::map<std::string, std::string>;

// The architecture of the Windows build that this test program runs,
// ZEN_WINE_ARCH: "x86" (the windows preset, the default) or "x64" (the
// windows-x64 preset).
const std::string& arch();
bool arch64();

// A Windows build's program folder (its tools in wine/ below it): this test
// program's architecture's, or the one named.
std::string windowsBinDir();
std::string windowsBinDir(const std::string& architecture);

// Empty when the suite can run here, else what is missing: Wine, or a
// program of the Windows build (of this test program's architecture, or the
// one named).
std::string missingPrerequisite();
std::string missingPrerequisite(const std::string& architecture);

// Empty when this machine can run the architecture's programs, else why not:
// a kernel without 32-bit support runs no 32-bit program, Wine or not.
std::string unableHere();
// Whether 32-bit programs run here under Wine; if not, why: the kernel
// (no32BitHere, which no package mends) or a 32-bit Wine missing or broken
// (missing32Bit, which scripts/deps mends).
bool runs32Bit();
std::string no32BitHere();
std::string missing32Bit();

// Starts a test of the suite: skips it (with the text the suite's ctest entry
// knows as a skip) when the suite cannot run here, or fails it instead when
// ZEN_WINE_REQUIRED=1 says that it must run. A machine that cannot run the
// architecture at all is a skip either way: no package mends that.
#define ZEN_REQUIRE_WINE()                                                   \
  do {                                                                       \
    const std::string missing = ::zen::winetest::missingPrerequisite();      \
    if (!missing.empty() && ::zen::winetest::wineRequired())                 \
      FAIL() << "wine suite cannot run: " << missing;                        \
    if (!missing.empty()) GTEST_SKIP() << "wine suite not run: " << missing; \
    const std::string unable = ::zen::winetest::unableHere();                \
    if (!unable.empty()) GTEST_SKIP() << "wine suite not run: " << unable;   \
  } while (0)

// 32 or 64 for a Windows image (a host path) of that architecture, else 0.
int imageBits(const std::string& hostFile);
// The names a Windows library (a host path) exports; none for a file that is
// no PE image.
std::vector<std::string> exportedNames(const std::string& hostFile);
// The loader for a program: the 32-bit one for a 32-bit image, the 64-bit
// one for anything else (a 64-bit image, Wine's own programs).
const std::string& loaderFor(const std::string& hostFile);

// A host path as Wine names it: below Z:, which is the host's root.
std::string zPath(const std::string& host);

// The registry view a write goes to (reg.exe's /reg:32 or /reg:64): 32-bit
// programs see the 32-bit view, 64-bit ones their own.
enum class View { k32, k64 };
// The view this test program's architecture's programs read.
View programView();

bool wineRequired();

// A prefix in a temporary folder, made by wineboot with the null graphics
// driver (no screen; DDE between programs works with it) and served by one
// wineserver that stays until the prefix is dropped. Given an X display
// (":N"), the copy takes Wine's X11 driver instead and its programs get that
// DISPLAY: windows are drawn on that screen.
class WinePrefix {
 public:
  explicit WinePrefix(const std::string& display = "");
  ~WinePrefix();
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  const std::string& path() const { return path_; }
  // The host path of a path on drive C: ("C:\a\b" is path()/drive_c/a/b).
  std::string host(const std::string& windowsPath) const;
  // A program as a host path: one on drive C: or Z: translated, any other
  // name (a host path, one of Wine's own programs) as it is.
  std::string hostFile(const std::string& program) const;
  // The environment every program of the prefix gets, with `extra` over it.
  Env environment(const Env& extra = {}) const;

  // Runs `wine ARGS` in the prefix, with the loader of ARGS[0]'s architecture.
  test::RunResult wine(const std::vector<std::string>& args, const Env& extra = {},
                       int timeoutSeconds = 150) const;
  // The registry calls below are served by the prefix's desktop holder
  // (boxwatch --desktop) while it runs, else each is a `wine reg` run.
  // Loads registry text (the export format, as `wine reg import` reads it)
  // into the view named.
  void importRegistry(const std::string& text, View view);
  // Removes a key with everything below it from the view named; a missing
  // key is no error.
  void deleteKey(const std::string& key, View view);
  // Whether a key or a value ("" for the key alone) is there in the view.
  bool hasRegistry(const std::string& key, const std::string& value, View view) const;
  // `reg query` of one value: its data, or "" when it is not there.
  std::string queryValue(const std::string& key, const std::string& value, View view) const;
  // Whether the desktop holder serves the registry calls now.
  bool registryServed() const { return desktopHolder_ > 0; }
  void writeWinIni(const std::string& text);
  // Copies a host file to a path on drive C:, making its folders.
  void install(const std::string& hostFile, const std::string& windowsPath);
  void write(const std::string& windowsPath, const std::string& content);

 private:
  void holdDesktop();
  // The desktop holder's answer to a registry request (KIND VIEW, then the
  // body; tests/wine/registry_server.h), or none when there is no holder to
  // ask and the caller runs `wine reg` instead.
  std::optional<std::string> askHolder(const std::string& kind, View view,
                                       const std::string& body) const;

  test::TempDir dir_;
  std::string path_;
  std::string display_;
  int imports_ = 0;
  std::string registryRequests_;  // the folder the holder takes registry requests from
  mutable int requests_ = 0;
  // boxwatch --desktop, while it holds the desktop (and serves the registry)
  mutable int desktopHolder_ = -1;
};

// Xvfb, a virtual screen, for an object's scope: the display number is the
// one Xvfb found free (-displayfd), and the screen takes connections once it
// is known.
class VirtualScreen {
 public:
  VirtualScreen(int width, int height);
  ~VirtualScreen();
  VirtualScreen(const VirtualScreen&) = delete;
  VirtualScreen& operator=(const VirtualScreen&) = delete;

  // ":N", or "" when Xvfb did not start (why: error()).
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  test::TempDir dir_;
  int pid_ = -1;
  int width_;
  int height_;
  std::string display_;
  std::string error_;
};

// What is missing for a virtual screen and its pictures (Xvfb, xwd), or "".
std::string missingScreenTools();

// One picture of a whole screen, taken with xwd: the pixels as 0xRRGGBB.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // row by row, top first
  std::string error;             // why there is no picture

  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};
Screenshot screenshot(const std::string& display);
// A picture in xwd's format (X Window Dump, version 7, TrueColor), read.
Screenshot readXwd(const std::string& bytes);

// The one prefix of the test program, made on first use.
WinePrefix& sharedPrefix();

struct Box {
  std::string caption;
  std::string text;
  std::string icon;  // error, question, warning, information, other, none

  bool operator==(const Box& o) const {
    return caption == o.caption && text == o.text && icon == o.icon;
  }
};

struct Watched {
  std::vector<Box> boxes;
  int exitCode = -999;                                // the started program's
  std::vector<std::pair<std::string, int>> children;  // image, exit status
  bool timedOut = false;
  std::string report;  // boxwatch's report as it was
  std::string output;  // what the programs wrote to their standard streams
};

// Where watch() has boxwatch write its report, in the prefix: a box is
// there as soon as boxwatch has read it.
inline constexpr char kBoxReport[] = "C:\\boxwatch-report.txt";

// Runs `program` (a Windows path) with `args` in the folder `directory` ("-":
// no particular one) under boxwatch, to the end of it and of every program it
// started, answering every message box.
Watched watch(WinePrefix& prefix, const std::string& directory, const std::string& program,
              const std::vector<std::string>& args = {}, const Env& extra = {});

std::ostream& operator<<(std::ostream& out, const Box& box);

// The lines of a text, without their CR LF or LF ends.
std::vector<std::string> lines(const std::string& text);

}  // namespace zen::winetest
