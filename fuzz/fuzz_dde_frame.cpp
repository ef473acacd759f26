// The DDE frame decoder on arbitrary bytes, read as a peer's stream: frame
// after frame until it needs more or gives up. Beyond not reading outside the
// bytes, what it takes must be a frame that encodes to exactly those bytes,
// and a frame cut short must only ever ask for more.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/posix/dde_frame.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zen::posix::dde;
  // A copy of exactly the input's size, so that a read past it is caught.
  const std::vector<uint8_t> bytes(data, data + size);
  std::size_t at = 0;
  bool first = true;
  for (;;) {
    Frame frame;
    std::size_t used = 0;
    const std::size_t left = bytes.size() - at;
    const uint8_t* p = left > 0 ? bytes.data() + at : nullptr;
    const Decoded d = decodeFrame(p, left, frame, used);
    if (d != Decoded::Complete) {
      check(used == 0);
      check(d == Decoded::Malformed || left < kHeaderSize + kMaxPayload);
      break;
    }
    check(used >= kHeaderSize && used <= left && used <= kHeaderSize + kMaxPayload);
    check(frameIsValid(frame));
    const std::vector<uint8_t> again = encodeFrame(frame);
    check(again.size() == used);
    check(std::equal(again.begin(), again.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)));
    if (first) {
      // Every proper start of the first frame is only the start of one.
      Frame ignored;
      std::size_t none = 0;
      for (std::size_t cut = 0; cut < used; cut += 1 + cut / 8)
        check(decodeFrame(cut > 0 ? bytes.data() : nullptr, cut, ignored, none) ==
                  Decoded::Incomplete &&
              none == 0);
      first = false;
    }
    at += used;
  }
  return 0;
}
