// Bitmaps and device contexts of the Linux stand-in: LoadImageA of a BMP file, GetObjectA,
// DeleteObject, CreateCompatibleDC, DeleteDC, SelectObject and BitBlt.
//
// A bitmap keeps what GetObjectA tells of it (its size and colour depth), no
// pixels: the stand-in has no screen to copy them to. LoadImageA reads the
// file's headers as Windows does and refuses what Windows would not show: a
// file that is no BMP, a header that does not add up, or pixels that the
// file does not hold.
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/posix/prefix.h"
#include "platform/win32.h"

namespace {

struct GdiObject {
  bool isDc = false;
  LONG width = 0;
  LONG height = 0;
  WORD bitsPerPixel = 0;
  HGDIOBJ selected = nullptr;  // a device context's bitmap
};

std::mutex gdiLock;
std::map<HGDIOBJ, GdiObject> objects;
uintptr_t lastObject = 0x20000;

// A memory device context starts with a bitmap of one pixel selected, as
// Windows' does.
HGDIOBJ stockBitmap() {
  static const HGDIOBJ stock = [] {
    const HGDIOBJ handle = reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(0x1FFFC));
    objects[handle] = GdiObject{false, 1, 1, 1, nullptr};
    return handle;
  }();
  return stock;
}

HGDIOBJ newObject(const GdiObject& object) {
  lastObject += 4;
  const HGDIOBJ handle = reinterpret_cast<HGDIOBJ>(lastObject);
  objects[handle] = object;
  return handle;
}

uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The size of a BMP file's image from its headers, or false when Windows
// would not load it.
bool readBmp(const std::string& bytes, GdiObject& image) {
  constexpr size_t kFileHeader = 14;
  if (bytes.size() < kFileHeader + 12) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (p[0] != 'B' || p[1] != 'M') return false;
  const uint64_t pixelsAt = le32(p + 10);
  const uint32_t headerSize = le32(p + 14);
  int64_t width = 0;
  int64_t height = 0;
  uint16_t planes = 0;
  uint16_t bits = 0;
  uint32_t compression = 0;  // BI_RGB
  if (headerSize == 12) {
    width = le16(p + 18);
    height = le16(p + 20);
    planes = le16(p + 22);
    bits = le16(p + 24);
  } else if (headerSize >= 40 && bytes.size() >= kFileHeader + 40) {
    width = static_cast<int32_t>(le32(p + 18));
    height = static_cast<int32_t>(le32(p + 22));
    planes = le16(p + 26);
    bits = le16(p + 28);
    compression = le32(p + 30);
  } else {
    return false;
  }
  if (width <= 0 || height == 0 || planes != 1) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  const uint64_t rows = static_cast<uint64_t>(height < 0 ? -height : height);
  if (pixelsAt < kFileHeader + headerSize || pixelsAt >= bytes.size()) return false;
  // BI_RGB and BI_BITFIELDS give every row whole; the run-length kinds
  // (BI_RLE8, BI_RLE4) are checked no further than their start. A JPEG or
  // PNG inside a BMP is for printers, not for the screen.
  if (compression == 0 || (compression == 3 && (bits == 16 || bits == 32))) {
    const uint64_t stride = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
    if (stride * rows > bytes.size() - pixelsAt) return false;
  } else if (!(compression == 1 && bits == 8) && !(compression == 2 && bits == 4)) {
    return false;
  }
  image.width = static_cast<LONG>(width);
  image.height = static_cast<LONG>(rows);
  image.bitsPerPixel = bits;
  return true;
}

// Far beyond a splash image; a larger file is not read.
constexpr size_t kMaxImageBytes = 256u << 20;

}  // namespace

HANDLE WINAPI LoadImageA(HINSTANCE, LPCSTR name, UINT type, int, int, UINT flags) {
  // Only bitmap files: the stand-in's programs have no image resources.
  if (type != IMAGE_BITMAP || (flags & LR_LOADFROMFILE) == 0 || name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::FILE* file = std::fopen(zen::posix::hostPath(name).c_str(), "rb");
  if (file == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  std::string bytes;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && bytes.size() <= kMaxImageBytes)
    bytes.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  GdiObject image;
  if (failed || bytes.size() > kMaxImageBytes || !readBmp(bytes, image)) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(gdiLock);
  return newObject(image);
}

int WINAPI GetObjectA(HANDLE handle, int size, LPVOID buffer) {
  std::lock_guard<std::mutex> guard(gdiLock);
  const auto it = objects.find(handle);
  if (it == objects.end() || it->second.isDc) return 0;
  if (buffer == nullptr) return sizeof(BITMAP);
  if (size < static_cast<int>(sizeof(BITMAP))) return 0;
  const GdiObject& image = it->second;
  BITMAP bitmap{};
  bitmap.bmWidth = image.width;
  bitmap.bmHeight = image.height;
  bitmap.bmWidthBytes = (image.width * image.bitsPerPixel + 31) / 32 * 4;
  bitmap.bmPlanes = 1;
  bitmap.bmBitsPixel = image.bitsPerPixel;
  *static_cast<BITMAP*>(buffer) = bitmap;
  return sizeof(BITMAP);
}

BOOL WINAPI DeleteObject(HGDIOBJ handle) {
  std::lock_guard<std::mutex> guard(gdiLock);
  const auto it = objects.find(handle);
  if (it == objects.end() || it->second.isDc || handle == stockBitmap()) return FALSE;
  objects.erase(it);
  return TRUE;
}

HDC WINAPI CreateCompatibleDC(HDC) {
  std::lock_guard<std::mutex> guard(gdiLock);
  GdiObject dc;
  dc.isDc = true;
  dc.selected = stockBitmap();
  return static_cast<HDC>(newObject(dc));
}

BOOL WINAPI DeleteDC(HDC dc) {
  std::lock_guard<std::mutex> guard(gdiLock);
  const auto it = objects.find(dc);
  if (it == objects.end() || !it->second.isDc) return FALSE;
  objects.erase(it);
  return TRUE;
}

HGDIOBJ WINAPI SelectObject(HDC dc, HGDIOBJ object) {
  std::lock_guard<std::mutex> guard(gdiLock);
  const auto context = objects.find(dc);
  const auto selected = objects.find(object);
  if (context == objects.end() || !context->second.isDc || selected == objects.end() ||
      selected->second.isDc)
    return nullptr;
  const HGDIOBJ previous = context->second.selected;
  context->second.selected = object;
  return previous;
}

BOOL WINAPI BitBlt(HDC dc, int, int, int, int, HDC source, int, int, DWORD) {
  std::lock_guard<std::mutex> guard(gdiLock);
  const auto target = objects.find(dc);
  const auto from = objects.find(source);
  return target != objects.end() && target->second.isDc && from != objects.end() &&
                 from->second.isDc
             ? TRUE
             : FALSE;
}
