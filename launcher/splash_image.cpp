#include "launcher/splash_image.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os.h"

namespace zen {

namespace {

// The GDI+ flat API, as far as a file becomes a bitmap, declared from its
// documentation. Status 0 is Ok.
struct GdiplusStartupInput {
  uint32_t GdiplusVersion;
  void* DebugEventCallback;
  BOOL SuppressBackgroundThread;
  BOOL SuppressExternalCodecs;
};
using GdiplusStartupProc = int(WINAPI*)(ULONG_PTR* token, const GdiplusStartupInput* input,
                                        void* output);
using GdipCreateBitmapFromFileProc = int(WINAPI*)(const WCHAR* fileName, void** bitmap);
using GdipCreateHBITMAPFromBitmapProc = int(WINAPI*)(void* bitmap, HBITMAP* result,
                                                     DWORD background);
using GdipDisposeImageProc = int(WINAPI*)(void* image);
using GdiplusShutdownProc = void(WINAPI*)(ULONG_PTR token);

// Where the pixels of a PNG are transparent the splash shows white.
constexpr DWORD kOpaqueWhite = 0xFFFFFFFF;

// As much of a file's start as tells its kind and its size: a PNG's
// signature and its first chunk, IHDR; a BMP's file header and the first
// fields of its information header.
constexpr size_t kHeadBytes = 26;

enum class Kind { Unknown, Png, Bmp };

// What the header says: the kind, and the size in pixels (0 x 0 where it
// gives none that an image can have).
struct Header {
  Kind kind = Kind::Unknown;
  long long width = 0;
  long long height = 0;
};

uint32_t bigEndian32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint32_t littleEndian32(const unsigned char* p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[0]);
}
uint16_t littleEndian16(const unsigned char* p) { return uint16_t(p[1] << 8 | p[0]); }

Header headerOf(const unsigned char* head, size_t size) {
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Header h;
  if (size >= sizeof kPng && std::memcmp(head, kPng, sizeof kPng) == 0) {
    h.kind = Kind::Png;
    // The first chunk is IHDR: its length (13), its type, then the width and
    // the height, each 4 bytes, most significant first.
    if (size >= 24 && std::memcmp(head + 12, "IHDR", 4) == 0) {
      h.width = bigEndian32(head + 16);
      h.height = bigEndian32(head + 20);
    }
    return h;
  }
  if (size >= 2 && head[0] == 'B' && head[1] == 'M') {
    h.kind = Kind::Bmp;
    // After the 14 bytes of the file header, the information header: its
    // size, then the width and the height, 16 bits each in the oldest form
    // (12 bytes), 32 bits each, signed, in every later one; a negative height
    // is an image stored top row first.
    if (size < 18) return h;
    const uint32_t infoSize = littleEndian32(head + 14);
    if (infoSize == 12 && size >= 22) {
      h.width = littleEndian16(head + 18);
      h.height = littleEndian16(head + 20);
    } else if (infoSize >= 40 && size >= 26) {
      h.width = static_cast<int32_t>(littleEndian32(head + 18));
      h.height = static_cast<int32_t>(littleEndian32(head + 22));
      if (h.height < 0) h.height = -h.height;
    }
  }
  return h;
}

// A size as the image's fields hold it, at most INT_MAX: a header may claim
// up to 4294967295 pixels.
int clamped(long long pixels) { return pixels > INT_MAX ? INT_MAX : static_cast<int>(pixels); }

bool fits(long long width, long long height, PixelSize most) {
  return width <= most.width && height <= most.height;
}

// A PNG through the system's GDI+, loaded only now: a system without it
// shows no PNG, and the launcher needs it for nothing else.
HBITMAP decodePng(const std::string& path) {
  const HMODULE library = os().LoadLibraryA("gdiplus.dll");
  if (library == nullptr) return nullptr;
  const FARPROC startupProc = os().GetProcAddress(library, "GdiplusStartup");
  const FARPROC fromFileProc = os().GetProcAddress(library, "GdipCreateBitmapFromFile");
  const FARPROC toBitmapProc = os().GetProcAddress(library, "GdipCreateHBITMAPFromBitmap");
  const FARPROC disposeProc = os().GetProcAddress(library, "GdipDisposeImage");
  const FARPROC shutdownProc = os().GetProcAddress(library, "GdiplusShutdown");
  if (startupProc == nullptr || fromFileProc == nullptr || toBitmapProc == nullptr ||
      disposeProc == nullptr || shutdownProc == nullptr)
    return nullptr;

  const int size = static_cast<int>(path.size()) + 1;
  const int needed = os().MultiByteToWideChar(CP_ACP, 0, path.c_str(), size, nullptr, 0);
  if (needed <= 0) return nullptr;
  std::basic_string<WCHAR> wide(static_cast<size_t>(needed), WCHAR(0));
  if (os().MultiByteToWideChar(CP_ACP, 0, path.c_str(), size, wide.data(), needed) != needed)
    return nullptr;

  GdiplusStartupInput input{1, nullptr, FALSE, FALSE};
  ULONG_PTR token = 0;
  if (procedureAs<GdiplusStartupProc>(startupProc)(&token, &input, nullptr) != 0) return nullptr;
  HBITMAP bitmap = nullptr;
  void* image = nullptr;
  if (procedureAs<GdipCreateBitmapFromFileProc>(fromFileProc)(wide.c_str(), &image) == 0 &&
      image != nullptr) {
    if (procedureAs<GdipCreateHBITMAPFromBitmapProc>(toBitmapProc)(image, &bitmap, kOpaqueWhite) !=
        0)
      bitmap = nullptr;
    procedureAs<GdipDisposeImageProc>(disposeProc)(image);
  }
  procedureAs<GdiplusShutdownProc>(shutdownProc)(token);
  return bitmap;
}

}  // namespace

SplashImage loadSplashImage(const std::string& path, PixelSize most) {
  SplashImage image;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE* file = os().OpenRegularStream(path.c_str(), "rb", &info);
  if (file == nullptr) return image;
  unsigned char head[kHeadBytes];
  const size_t got = std::fread(head, 1, sizeof head, file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return image;
  if (info.nFileSizeHigh != 0 || info.nFileSizeLow > kSplashMostFileBytes) {
    image.status = SplashImageStatus::FileTooLarge;
    return image;
  }

  image.status = SplashImageStatus::Undecodable;
  const Header header = headerOf(head, got);
  if (header.kind == Kind::Unknown || header.width <= 0 || header.height <= 0) return image;
  if (!fits(header.width, header.height, most)) {
    image.status = SplashImageStatus::TooLarge;
    image.width = clamped(header.width);
    image.height = clamped(header.height);
    return image;
  }
  const HBITMAP bitmap =
      header.kind == Kind::Png
          ? decodePng(path)
          : static_cast<HBITMAP>(os().LoadImageA(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0,
                                                 LR_LOADFROMFILE | LR_CREATEDIBSECTION));
  if (bitmap == nullptr) return image;
  BITMAP decoded{};
  if (os().GetObjectA(bitmap, sizeof decoded, &decoded) == 0 || decoded.bmWidth <= 0 ||
      decoded.bmHeight == 0) {
    os().DeleteObject(bitmap);
    return image;
  }
  const long long width = decoded.bmWidth;
  const long long height = decoded.bmHeight < 0 ? -static_cast<long long>(decoded.bmHeight)
                                                : static_cast<long long>(decoded.bmHeight);
  if (!fits(width, height, most)) {
    os().DeleteObject(bitmap);
    image.status = SplashImageStatus::TooLarge;
    image.width = clamped(width);
    image.height = clamped(height);
    return image;
  }
  image.status = SplashImageStatus::Decoded;
  image.bitmap = bitmap;
  image.width = clamped(width);
  image.height = clamped(height);
  return image;
}

std::string splashImageProblem(const SplashImage& image, PixelSize most) {
  switch (image.status) {
    case SplashImageStatus::Unreadable: return "the file cannot be read";
    case SplashImageStatus::FileTooLarge:
      return "the file is larger than " + std::to_string(kSplashMostFileBytes) + " bytes";
    case SplashImageStatus::TooLarge:
      return "the image (" + std::to_string(image.width) + " x " + std::to_string(image.height) +
             ") is larger than the screen's work area (" + std::to_string(most.width) + " x " +
             std::to_string(most.height) + ")";
    case SplashImageStatus::Undecodable: return "the image cannot be decoded";
    case SplashImageStatus::Decoded: break;
  }
  return std::string();
}

}  // namespace zen
