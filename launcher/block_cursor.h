// A place in a block of bytes that came from elsewhere (the performance data
// that the system hands out), from which the block is read and walked.
#pragma once

#include <cstring>

namespace zen {

// It moves only forward and only inside the block: every read and every step
// is checked against what is left of the block before it is taken, by
// subtraction, never by a sum, which in a 32-bit build wraps for a length near
// 4 GB and would take a step backwards. `Offset` is the width of the offsets:
// size_t in the programs, and at least 32 bits, as the lengths are; the tests also take 32-bit
// offsets on a 64-bit machine, where the 32-bit launcher's wrap would otherwise never be seen.
template <typename Offset>
class BasicBlockCursor {
 public:
  BasicBlockCursor(const unsigned char* block, Offset size) : block_(block), size_(size) {}

  // Where it stands, from the block's start.
  Offset at() const { return at_; }

  // Whether `length` bytes from `offset` past here lie inside the block.
  bool has(Offset offset, Offset length) const {
    const Offset left = size_ - at_;
    return offset <= left && length <= left - offset;
  }

  // The T at `offset` past here into `value`; false, with `value` untouched,
  // when any of its bytes lies outside the block.
  template <typename T>
  bool read(Offset offset, T& value) const {
    if (!has(offset, sizeof(T))) return false;
    std::memcpy(&value, block_ + at_ + offset, sizeof value);
    return true;
  }

  // Moves `length` bytes forward, at most to the block's end; false, without
  // moving, when that would leave the block.
  bool skip(Offset length) {
    if (length > size_ - at_) return false;
    at_ += length;
    return true;
  }

 private:
  const unsigned char* block_;
  Offset size_;
  Offset at_ = 0;
};

using BlockCursor = BasicBlockCursor<size_t>;

}  // namespace zen
