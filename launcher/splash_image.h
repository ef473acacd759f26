// The splash image: its file, its kind, its size and its decoding, behind one
// call. The file comes from the configuration, and its header may claim any
// size: the size is read from the header first, and an image that would not
// fit on the screen, or a file past a bound, is never decoded.
#pragma once

#include <string>

#include "platform/win32.h"

namespace zen {

// Far beyond a splash image of any screen (a full-screen picture of 3840 x
// 2160 as an uncompressed BMP is 33 MB): a larger file is not read.
constexpr DWORD kSplashMostFileBytes = 64u << 20;

enum class SplashImageStatus {
  Decoded,
  Unreadable,    // no regular file that can be read
  FileTooLarge,  // more than kSplashMostFileBytes
  TooLarge,      // its header's size is larger than the area it is to be shown in
  Undecodable,   // neither a BMP nor a PNG by its first bytes, or one that does not decode
};

// A size in pixels.
struct PixelSize {
  int width = 0;
  int height = 0;
};

// A splash image read and decoded into a bitmap, which the caller deletes
// (DeleteObject). `width` and `height` are the header's for an image that is
// too large, and the bitmap's once decoded.
struct SplashImage {
  SplashImageStatus status = SplashImageStatus::Unreadable;
  HBITMAP bitmap = nullptr;
  int width = 0;
  int height = 0;
};

// Reads the file's header first, so that a file that cannot be read is told
// from one that does not decode, and an image larger than `most` (the
// screen's work area) is refused before it is decoded; then decodes it by
// its first bytes, not its name: a PNG through the system's GDI+ where it
// has one, a BMP through LoadImageA. A decoded bitmap larger than `most` is
// refused too, whatever its header said.
SplashImage loadSplashImage(const std::string& path, PixelSize most);

// Why an image is not shown, as a trace line's end: "the file cannot be
// read", "the image (W x H) is larger than the screen's work area (W x H)"
// and the like; empty for one that decoded.
std::string splashImageProblem(const SplashImage& image, PixelSize most);

}  // namespace zen
