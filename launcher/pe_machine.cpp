// The machine field of a PE file's header, read from its bytes: bytes in, machine out.
#include "launcher/pe_machine.h"

namespace zen {

namespace {

uint32_t littleEndian(const unsigned char* p, size_t count) {
  uint32_t value = 0;
  for (size_t i = count; i-- > 0;) value = (value << 8) | p[i];
  return value;
}

}  // namespace

uint16_t peMachine(const unsigned char* bytes, size_t size) {
  if (bytes == nullptr || size < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') return 0;
  const uint32_t header = littleEndian(bytes + 0x3c, 4);
  // Compared without adding first: an offset near 4 GiB must not wrap.
  if (header > size || size - header < 6) return 0;
  const unsigned char* pe = bytes + header;
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return 0;
  return static_cast<uint16_t>(littleEndian(pe + 4, 2));
}

int peMachineBits(uint16_t machine) {
  switch (machine) {
    case kPeMachineI386:
    case kPeMachineArmNt: return 32;
    case kPeMachineAmd64:
    case kPeMachineArm64: return 64;
    default: return 0;
  }
}

}  // namespace zen
