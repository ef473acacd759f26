// The splash image: its configuration keys, its image, where it goes, and
// when it closes, driven through a fake clock and a fake application window
// over the stand-in's windows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/launch_config.h"
#include "launcher/launcher_main.h"
#include "launcher/splash.h"
#include "tests/support/fake_os.h"
#include "tests/support/test_support.h"

namespace zen {
namespace {

using test::CapturedOutput;
using test::FakeOs;
using test::ScopedCwd;
using test::TempDir;

using test::bmpImage;

// A PNG's signature and its IHDR chunk's start: `width` x `height`.
std::string pngHead(uint32_t width, uint32_t height) {
  std::string head("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (const uint32_t v : {width, height})
    for (int shift : {24, 16, 8, 0}) head += static_cast<char>(v >> shift & 0xFF);
  return head + std::string("\x08\x02\0\0\0", 5);
}
const std::string kPngHead = pngHead(300, 200);

// The stand-in's work area: its screen of 1024 x 768 above its task bar.
const PixelSize kWorkArea{1024, 728};

// The fake application window, not one of the stand-in's.
const HWND kApplicationWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0xA990));

// The platform's windows and threads with a clock that moves only when the
// test says, a window of the application that appears when the test says,
// and a record of the calls whose order matters. The main thread does not
// wait for the splash; here its CreateThread returns once the splash is up
// (its message loop entered), its thread has ended, or its image's decoding
// is held, as on a machine where the splash is on the screen before the
// runtime search gets far, so that the order of the calls and lines is one.
class SplashOs : public FakeOs {
 public:
  std::atomic<DWORD> clock{1000};
  std::atomic<bool> applicationWindow{false};
  std::atomic<bool> windowFails{false};
  std::atomic<bool> timerFails{false};
  // The image's decoding (LoadImageA) waits until releaseDecode(), or until
  // a message box is shown where releaseAtBox is set.
  std::atomic<bool> decodeHeld{false};
  std::atomic<bool> releaseAtBox{false};

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  void note(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
  }
  void releaseDecode() {
    std::lock_guard<std::mutex> guard(lock_);
    decodeHeld = false;
    settledChanged_.notify_all();
  }
  DWORD exStyle = 0;
  DWORD style = 0;
  POINT position{-1, -1};

  DWORD GetTickCount() override { return clock; }
  HANDLE CreateThread(LPSECURITY_ATTRIBUTES a, SIZE_T s, LPTHREAD_START_ROUTINE start, LPVOID p,
                      DWORD f, LPDWORD id) override {
    note("CreateThread");
    {
      std::lock_guard<std::mutex> guard(lock_);
      start_ = start;
      parameter_ = p;
      settled_ = false;
    }
    thread_ = Os::CreateThread(a, s, splashThread, this, f, id);
    std::unique_lock<std::mutex> guard(lock_);
    settledChanged_.wait(guard, [&] { return settled_; });
    return thread_;
  }
  UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) override {
    return timerFails ? 0 : Os::SetTimer(window, id, elapse, proc);
  }
  BOOL GetMessageA(LPMSG msg, HWND window, UINT first, UINT last) override {
    settle();
    return Os::GetMessageA(msg, window, first, last);
  }
  HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int w, int h, UINT flags) override {
    if (decodeHeld) {
      note("LoadImageA held");
      settle();
      std::unique_lock<std::mutex> guard(lock_);
      settledChanged_.wait(guard, [&] { return !decodeHeld; });
    }
    return Os::LoadImageA(instance, name, type, w, h, flags);
  }
  DWORD WaitForSingleObject(HANDLE handle, DWORD ms) override {
    const DWORD result = Os::WaitForSingleObject(handle, ms);
    if (handle == thread_ && result == WAIT_OBJECT_0) note("thread ended");
    return result;
  }
  BOOL CloseHandle(HANDLE handle) override {
    if (handle == thread_) note("thread closed");
    return Os::CloseHandle(handle);
  }
  HWND CreateWindowExA(DWORD ex, LPCSTR c, LPCSTR n, DWORD st, int x, int y, int w, int h,
                       HWND parent, HMENU menu, HINSTANCE i, LPVOID p) override {
    if (windowFails) return nullptr;
    exStyle = ex;
    style = st;
    position = {x, y};
    note("CreateWindowExA " + std::to_string(w) + "x" + std::to_string(h));
    return Os::CreateWindowExA(ex, c, n, st, x, y, w, h, parent, menu, i, p);
  }
  BOOL ShowWindow(HWND window, int command) override {
    note("ShowWindow " + std::to_string(command));
    return Os::ShowWindow(window, command);
  }
  BOOL DestroyWindow(HWND window) override {
    note("DestroyWindow");
    return Os::DestroyWindow(window);
  }
  BOOL BitBlt(HDC dc, int x, int y, int w, int h, HDC source, int sx, int sy, DWORD rop) override {
    note("BitBlt " + std::to_string(w) + "x" + std::to_string(h));
    return Os::BitBlt(dc, x, y, w, h, source, sx, sy, rop);
  }
  // The stand-in's windows, and the application's once it has appeared.
  BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam) override {
    if (!Os::EnumWindows(proc, lParam)) return FALSE;
    return !applicationWindow || proc(kApplicationWindow, lParam);
  }
  BOOL IsWindowVisible(HWND window) override {
    return window == kApplicationWindow ? TRUE : Os::IsWindowVisible(window);
  }
  DWORD GetWindowThreadProcessId(HWND window, LPDWORD process) override {
    if (window != kApplicationWindow) return Os::GetWindowThreadProcessId(window, process);
    *process = GetCurrentProcessId();
    return 1;
  }
  int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) override {
    note("MessageBoxA");
    if (releaseAtBox) releaseDecode();
    return FakeOs::MessageBoxA(owner, text, caption, type);
  }

 private:
  static DWORD WINAPI splashThread(LPVOID self) {
    SplashOs& os = *static_cast<SplashOs*>(self);
    const DWORD result = os.start_(os.parameter_);
    os.settle();
    return result;
  }
  void settle() {
    std::lock_guard<std::mutex> guard(lock_);
    settled_ = true;
    settledChanged_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable settledChanged_;
  bool settled_ = false;
  LPTHREAD_START_ROUTINE start_ = nullptr;
  LPVOID parameter_ = nullptr;
  std::vector<std::string> calls_;
  std::atomic<HANDLE> thread_{nullptr};
};

// The stand-in's windows still there, the splash's among them.
int windowsLeft() {
  int count = 0;
  ::EnumWindows(
      [](HWND, LPARAM n) -> BOOL {
        ++*reinterpret_cast<int*>(n);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count;
}

TEST(SplashTimeout, WholeSecondsFromOneTo600) {
  const std::string notANumber = "is not a number of seconds from 1 to 600: 60 s.\n";
  struct Case {
    const char* value;
    unsigned seconds;
    std::string line;
  };
  const Case cases[] = {
      {"1", 1, ""},
      {"30", 30, ""},
      {"0600", 600, ""},
      {"601", 600, "Splash time-out 601 s is more than 600: 600 s.\n"},
      {"99999999999999999999", 600,
       "Splash time-out 99999999999999999999 s is more than 600: 600 s.\n"},
      {"0", 60, "Splash time-out \"0\" " + notANumber},
      {"", 60, "Splash time-out \"\" " + notANumber},
      {"1.5", 60, "Splash time-out \"1.5\" " + notANumber},
      {"-5", 60, "Splash time-out \"-5\" " + notANumber},
      {"+5", 60, "Splash time-out \"+5\" " + notANumber},
      {"10s", 60, "Splash time-out \"10s\" " + notANumber},
  };
  for (const Case& c : cases) {
    CapturedOutput captured;
    EXPECT_EQ(splashTimeoutFrom(c.value), c.seconds) << c.value;
    EXPECT_EQ(captured.out(), c.line) << c.value;
  }
}

TEST(SplashKeys, SetTheSettingsBesideTheOtherKeys) {
  struct Case {
    std::vector<const char*> lines;
    const char* file;
    unsigned seconds;
  };
  const Case cases[] = {
      {{}, "", 60},
      {{"splash=art\\splash.bmp"}, "art\\splash.bmp", 60},
      {{"splash = C:\\Tramvolo\\start.png ", "splashtimeout= 15 "}, "C:\\Tramvolo\\start.png", 15},
      {{"splashtimeout=900", "splash=s.bmp"}, "s.bmp", 600},
      {{"splashtimeout=soon"}, "", 60},
      {{"Splash=s.bmp", "SPLASHTIMEOUT=5"}, "", 60},  // keys are matched as written
  };
  TempDir dir;
  ScopedCwd inDir(dir.path());
  for (const Case& c : cases) {
    resetLaunchSettings();
    std::string content = "mainclass=Main\n";
    for (const char* line : c.lines) content += std::string(line) + "\n";
    test::writeFile(dir / "Zentraker.cfg", content);
    CapturedOutput captured;
    ASSERT_GT(readConfig(".\\"), 0);
    EXPECT_EQ(settings().splashFile, c.file);
    EXPECT_EQ(settings().splashTimeoutSeconds, c.seconds);
  }
  resetLaunchSettings();
}

TEST(SplashPlace, CentredInTheArea) {
  struct Case {
    RECT area;
    int width, height;
    POINT at;
  };
  const Case cases[] = {
      {{0, 0, 1024, 728}, 400, 300, {312, 214}},
      {{1920, 0, 3840, 1040}, 640, 480, {2560, 280}},
      {{-1280, 0, 0, 1024}, 3, 2, {-642, 511}},
      {{0, 0, 800, 600}, 1000, 700, {-100, -50}},  // larger than the area: centred all the same
  };
  for (const Case& c : cases) {
    const POINT at = centredIn(c.area, c.width, c.height);
    EXPECT_EQ(at.x, c.at.x);
    EXPECT_EQ(at.y, c.at.y);
  }
}

TEST(SplashImageFile, ReadThenDecodedByItsFirstBytes) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  test::writeFile(dir / "wide.bmp", bmpImage(300, 200));
  test::writeFile(dir / "topdown.bmp", bmpImage(3, -2));
  test::writeFile(dir / "screen.bmp", bmpImage(1024, 728));
  test::writeFile(dir / "short.bmp", bmpImage(300, 200, 1000));
  test::writeFile(dir / "picture.bmp", kPngHead);  // a PNG by its bytes, whatever its name
  test::writeFile(dir / "text.bmp", "splash\n");
  test::writeFile(dir / "empty.bmp", "");
  test::writeFile(dir / "flat.bmp", bmpImage(0, 10, 0));
  test::makeDirs(dir / "folder.bmp");
  // Headers that claim more than the work area, in files of a few bytes.
  test::writeFile(dir / "wider.bmp", bmpImage(1025, 2));
  test::writeFile(dir / "taller.bmp", bmpImage(2, -729));
  test::writeFile(dir / "huge.bmp", bmpImage(20000, 20000, 100));
  std::string deepest = bmpImage(10, 10, 100);  // a height of -2^31, top row first
  deepest[22] = deepest[23] = deepest[24] = 0, deepest[25] = '\x80';
  test::writeFile(dir / "deepest.bmp", deepest);
  std::string core = bmpImage(2000, 10, 100);  // the oldest header: 12 bytes, 16-bit sizes
  core[14] = 12;
  core[18] = '\xD0', core[19] = '\x07', core[20] = 10, core[21] = 0;
  test::writeFile(dir / "core.bmp", core);
  test::writeFile(dir / "huge.png", pngHead(20000, 20000));
  // A file past the bound, whatever its header says (sparse: nothing is written).
  test::writeFile(dir / "long.bmp", bmpImage(4, 4));
  std::filesystem::resize_file(dir / "long.bmp", kSplashMostFileBytes + 1ull);
  struct Case {
    const char* path;
    SplashImageStatus status;
    int width, height;
  };
  const Case cases[] = {
      {"wide.bmp", SplashImageStatus::Decoded, 300, 200},
      {"topdown.bmp", SplashImageStatus::Decoded, 3, 2},
      {"screen.bmp", SplashImageStatus::Decoded, 1024, 728},
      {"short.bmp", SplashImageStatus::Undecodable, 0, 0},
      // The stand-in has no GDI+.
      {"picture.bmp", SplashImageStatus::Undecodable, 0, 0},
      {"text.bmp", SplashImageStatus::Undecodable, 0, 0},
      {"empty.bmp", SplashImageStatus::Undecodable, 0, 0},
      {"flat.bmp", SplashImageStatus::Undecodable, 0, 0},
      {"missing.bmp", SplashImageStatus::Unreadable, 0, 0},
      {"folder.bmp", SplashImageStatus::Unreadable, 0, 0},
      {"wider.bmp", SplashImageStatus::TooLarge, 1025, 2},
      {"taller.bmp", SplashImageStatus::TooLarge, 2, 729},
      {"huge.bmp", SplashImageStatus::TooLarge, 20000, 20000},
      {"deepest.bmp", SplashImageStatus::TooLarge, 10, INT32_MAX},
      {"core.bmp", SplashImageStatus::TooLarge, 2000, 10},
      {"huge.png", SplashImageStatus::TooLarge, 20000, 20000},
      {"long.bmp", SplashImageStatus::FileTooLarge, 0, 0},
  };
  for (const Case& c : cases) {
    const SplashImage image = loadSplashImage(c.path, kWorkArea);
    EXPECT_EQ(image.status, c.status) << c.path;
    EXPECT_EQ(image.width, c.width) << c.path;
    EXPECT_EQ(image.height, c.height) << c.path;
    EXPECT_EQ(image.bitmap != nullptr, c.status == SplashImageStatus::Decoded) << c.path;
    if (image.bitmap != nullptr) {
      EXPECT_TRUE(os().DeleteObject(image.bitmap));
    }
  }
  EXPECT_EQ(splashImageProblem(loadSplashImage("wider.bmp", kWorkArea), kWorkArea),
            "the image (1025 x 2) is larger than the screen's work area (1024 x 728)");
  EXPECT_EQ(splashImageProblem(loadSplashImage("long.bmp", kWorkArea), kWorkArea),
            "the file is larger than " + std::to_string(kSplashMostFileBytes) + " bytes");
}

// A GDI+ of the test's own: the file becomes the stand-in's bitmap of
// wide.bmp, and each call is counted, from nothing at each test's start.
struct FakeGdiplus {
  static void reset() {
    started = disposed = shutDown = 0;
    file.clear();
  }
  static inline int started = 0;
  static inline int disposed = 0;
  static inline int shutDown = 0;
  static inline std::string file;
  static int WINAPI startup(ULONG_PTR* token, const void*, void*) {
    ++started;
    *token = 7;
    return 0;
  }
  static int WINAPI fromFile(const WCHAR* name, void** image) {
    file.clear();
    for (; *name != 0; ++name) file += static_cast<char>(*name);
    *image = &file;
    return 0;
  }
  static int WINAPI toBitmap(void*, HBITMAP* bitmap, DWORD) {
    *bitmap = static_cast<HBITMAP>(
        ::LoadImageA(nullptr, "wide.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    return 0;
  }
  static int WINAPI dispose(void*) { return ++disposed, 0; }
  static void WINAPI shutdown(ULONG_PTR token) { shutDown += token == 7 ? 1 : 100; }
};

template <typename F>
FARPROC exported(F f) {
  FARPROC p;
  std::memcpy(&p, &f, sizeof p);
  return p;
}

TEST(SplashImageFile, PngThroughGdiplusWhereItIsThere) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  test::writeFile(dir / "wide.bmp", bmpImage(300, 200));
  test::writeFile(dir / "logo.bmp", kPngHead);
  test::writeFile(dir / "huge.png", pngHead(20000, 20000));
  test::writeFile(dir / "small.png", pngHead(50, 50));
  FakeGdiplus::reset();
  FakeOs fake;
  OsOverride use(fake);
  std::map<std::string, FARPROC> gdiplus = {
      {"GdiplusStartup", exported(&FakeGdiplus::startup)},
      {"GdipCreateBitmapFromFile", exported(&FakeGdiplus::fromFile)},
      {"GdipCreateHBITMAPFromBitmap", exported(&FakeGdiplus::toBitmap)},
      {"GdipDisposeImage", exported(&FakeGdiplus::dispose)},
      {"GdiplusShutdown", exported(&FakeGdiplus::shutdown)}};
  fake.libraries["gdiplus.dll"] = gdiplus;
  SplashImage image = loadSplashImage("logo.bmp", kWorkArea);
  EXPECT_EQ(image.status, SplashImageStatus::Decoded);
  EXPECT_EQ(image.width, 300);
  EXPECT_EQ(image.height, 200);
  EXPECT_EQ(FakeGdiplus::file, "logo.bmp");
  EXPECT_EQ(FakeGdiplus::disposed, 1);
  EXPECT_EQ(FakeGdiplus::shutDown, FakeGdiplus::started);
  os().DeleteObject(image.bitmap);

  // A PNG whose header claims more than the work area is never decoded.
  image = loadSplashImage("huge.png", kWorkArea);
  EXPECT_EQ(image.status, SplashImageStatus::TooLarge);
  EXPECT_EQ(image.bitmap, nullptr);
  EXPECT_EQ(FakeGdiplus::started, 1);
  // One whose header claims less than it decodes to is refused all the same
  // where the bitmap is larger than the area: no window is ever larger.
  image = loadSplashImage("small.png", PixelSize{100, 100});
  EXPECT_EQ(image.status, SplashImageStatus::TooLarge);
  EXPECT_EQ(image.width, 300);
  EXPECT_EQ(image.bitmap, nullptr);
  EXPECT_EQ(FakeGdiplus::started, 2);

  // A GDI+ without one of its exports is none.
  gdiplus.erase("GdipDisposeImage");
  fake.libraries["gdiplus.dll"] = gdiplus;
  image = loadSplashImage("logo.bmp", kWorkArea);
  EXPECT_EQ(image.status, SplashImageStatus::Undecodable);
  EXPECT_EQ(FakeGdiplus::started, 2);
}

class SplashWindow : public ::testing::Test {
 protected:
  void SetUp() override { test::writeFile(dir_ / "splash.bmp", bmpImage(40, 30)); }

  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
  SplashOs fake_;
  OsOverride use_{fake_};
};

TEST_F(SplashWindow, ShownCentredWithoutFrameFocusOrTopmost) {
  CapturedOutput captured;
  Splash splash;
  fake_.clock = 1020;
  ASSERT_TRUE(splash.show("splash.bmp", 60, 1000));
  EXPECT_EQ(windowsLeft(), 1);
  splash.close(SplashEnd::ApplicationEnded);
  EXPECT_EQ(fake_.exStyle, static_cast<DWORD>(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE));
  EXPECT_EQ(fake_.style, static_cast<DWORD>(WS_POPUP));
  // The stand-in's screen: 1024 x 728 above its task bar, the mouse on it.
  EXPECT_EQ(fake_.position.x, 492);
  EXPECT_EQ(fake_.position.y, 349);
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{
                               "CreateThread", "CreateWindowExA 40x30", "ShowWindow 4",
                               "BitBlt 40x30", "DestroyWindow", "thread ended", "thread closed"}));
  EXPECT_EQ(captured.out(),
            "Splash splash.bmp shown after 20 ms.\n"
            "Splash closed after 20 ms: the application ended.\n");
}

// Each rule closes it once, with its line, and its thread ends. Main's return
// is none of them: the application's end is the runtime's.
TEST_F(SplashWindow, ClosesAtTheFirstOfItsRules) {
  struct Case {
    const char* name;
    unsigned timeout;
    DWORD clock;           // when the rule comes
    bool window;           // the application's window appears then
    SplashEnd mainThread;  // what the main thread says then (None: waits for the splash)
    const char* closed;
  };
  const Case cases[] = {
      {"window", 60, 2500, true, SplashEnd::None,
       "Splash closed after 1500 ms: the application's window appeared.\n"},
      {"application ended", 60, 3000, false, SplashEnd::ApplicationEnded,
       "Splash closed after 2000 ms: the application ended.\n"},
      {"failed", 60, 1400, false, SplashEnd::LaunchFailed,
       "Splash closed after 400 ms: the launch failed.\n"},
      {"time-out", 5, 1000 + 5000, false, SplashEnd::None,
       "Splash closed after 5000 ms: time-out of 5 s.\n"},
      {"most time-out", 600, 1000 + 600000, false, SplashEnd::None,
       "Splash closed after 600000 ms: time-out of 600 s.\n"},
      // A millisecond short of its time-out it waits on, for the window.
      {"window before time-out", 600, 1000 + 599999, true, SplashEnd::None,
       "Splash closed after 599999 ms: the application's window appeared.\n"},
  };
  for (const Case& c : cases) {
    fake_.clock = 1000;
    fake_.applicationWindow = false;
    CapturedOutput captured;
    {
      Splash splash;
      ASSERT_TRUE(splash.show("splash.bmp", c.timeout, 1000)) << c.name;
      fake_.clock = c.clock;
      fake_.applicationWindow = c.window;
      if (c.mainThread == SplashEnd::None) splash.waitUntilClosed();
      // Whatever closed it first, the main thread's close comes after it and
      // changes nothing.
      splash.close(c.mainThread == SplashEnd::None ? SplashEnd::ApplicationEnded : c.mainThread);
      EXPECT_EQ(windowsLeft(), 0) << c.name;
    }
    EXPECT_EQ(captured.out(), std::string("Splash splash.bmp shown after 0 ms.\n") + c.closed)
        << c.name;
  }
}

// An image that cannot be shown, a window or a timer that cannot be made: no
// splash, one line, no window left, and the thread ends by itself. A window
// without its timer would have no time-out and never see the application's
// window, so it is not shown at all.
TEST_F(SplashWindow, NoSplashWhereTheImageTheWindowOrTheTimerFails) {
  test::writeFile(dir_ / "broken.bmp", bmpImage(40, 30, 100));
  test::writeFile(dir_ / "huge.bmp", bmpImage(20000, 20000, 100));
  const std::vector<std::string> ended = {"CreateThread", "thread ended", "thread closed"};
  struct Case {
    const char* path;
    bool windowFails;
    bool timerFails;
    const char* line;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"missing.bmp", false, false, "Splash missing.bmp not shown: the file cannot be read.\n",
       ended},
      {"broken.bmp", false, false, "Splash broken.bmp not shown: the image cannot be decoded.\n",
       ended},
      {"huge.bmp", false, false,
       "Splash huge.bmp not shown: the image (20000 x 20000) is larger than the screen's work "
       "area (1024 x 728).\n",
       ended},
      {"splash.bmp", true, false, "Splash splash.bmp not shown: no window could be made.\n", ended},
      {"splash.bmp",
       false,
       true,
       "Splash splash.bmp not shown: no timer could be set.\n",
       {"CreateThread", "CreateWindowExA 40x30", "DestroyWindow", "thread ended", "thread closed"}},
  };
  for (const Case& c : cases) {
    SplashOs fake;
    OsOverride use(fake);
    fake.windowFails = c.windowFails;
    fake.timerFails = c.timerFails;
    CapturedOutput captured;
    {
      Splash splash;
      // Each is known only on the splash's thread, which reads the image too.
      EXPECT_TRUE(splash.show(c.path, 60, 1000)) << c.path;
      splash.close(SplashEnd::ApplicationEnded);
      splash.waitUntilClosed();
      EXPECT_EQ(splash.end(), SplashEnd::None);
    }
    EXPECT_EQ(captured.out(), c.line);
    EXPECT_EQ(windowsLeft(), 0);
    EXPECT_EQ(fake.calls(), c.calls) << c.line;
  }
}

// A close that comes while the image is still being decoded returns at once:
// the thread sees it once the decoding is done, shows nothing and ends.
TEST_F(SplashWindow, ACloseWhileTheImageIsDecodedDoesNotWaitForIt) {
  fake_.decodeHeld = true;
  CapturedOutput captured;
  {
    Splash splash;
    ASSERT_TRUE(splash.show("splash.bmp", 60, 1000));
    splash.close(SplashEnd::LaunchFailed);
    fake_.note("close returned");
    fake_.releaseDecode();
  }
  EXPECT_EQ(captured.out(), "Splash splash.bmp not shown: the launch ended first.\n");
  EXPECT_EQ(windowsLeft(), 0);
  EXPECT_EQ(fake_.calls(),
            (std::vector<std::string>{"CreateThread", "LoadImageA held", "close returned",
                                      "thread ended", "thread closed"}));
}

// The whole launcher: a launch that fails closes the splash, and ends its
// thread, before its error box; one whose image is still being decoded does
// not hold the box back; a splash that does not show changes nothing else.
TEST_F(SplashWindow, LaunchFailureClosesItBeforeTheBox) {
  struct Case {
    const char* config;
    bool decodeHeld;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"mainclass=Booking\r\nsplash=splash.bmp\r\nsplashtimeout=30\r\n",
       false,
       {"CreateThread", "CreateWindowExA 40x30", "ShowWindow 4", "BitBlt 40x30", "DestroyWindow",
        "thread ended", "thread closed", "MessageBoxA"},
       {"Splash splash.bmp shown after 0 ms.\nApplication Home is C:\\Tramvolo\n",
        "Splash closed after 0 ms: the launch failed.\n"}},
      {"mainclass=Booking\r\nsplash=gone.bmp\r\n",
       false,
       {"CreateThread", "MessageBoxA", "thread ended", "thread closed"},
       {"Splash gone.bmp not shown: the file cannot be read.\nApplication Home is C:\\Tramvolo\n"}},
      // The decoding goes on until the box is up.
      {"mainclass=Booking\r\nsplash=splash.bmp\r\n",
       true,
       {"CreateThread", "LoadImageA held", "MessageBoxA", "thread ended", "thread closed"},
       {"Splash splash.bmp not shown: the launch ended first.\n"}},
  };
  for (const Case& c : cases) {
    SplashOs fake;
    OsOverride use(fake);
    fake.decodeHeld = c.decodeHeld;
    fake.releaseAtBox = c.decodeHeld;
    resetLaunchSettings();
    fake.fileContents[".\\Zentraker.cfg"] = c.config;
    std::string program = "C:\\Tramvolo\\zenjrun.exe";
    char* argv[] = {program.data()};
    CapturedOutput captured;
    EXPECT_EQ(launcherMain(1, argv), 1);
    const std::string out = captured.out();
    EXPECT_EQ(fake.calls(), c.calls) << c.config;
    for (const std::string& line : c.lines)
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
    ASSERT_EQ(fake.boxes.size(), 1u);
    EXPECT_EQ(fake.boxes[0].text,
              "Could not find required Java 2 Runtime Environment. Program will exit!");
    EXPECT_EQ(windowsLeft(), 0);
  }
  resetLaunchSettings();
}

}  // namespace
}  // namespace zen
