// The machine field of a PE image, from its bytes.
#include <gtest/gtest.h>

#include <string>

#include "launcher/pe_machine.h"

namespace zen {
namespace {

// A PE head: "MZ", the header's offset at 0x3C, "PE\0\0" and the machine.
std::string image(uint16_t machine, uint32_t offset = 0x80) {
  // Leaves room for the 4-byte signature and the 20 bytes of file header after it: 152 bytes at
  // the default offset. An offset below 0x40 would let the signature overwrite the offset field.
  std::string bytes(offset + 24, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // Little-endian, lowest byte first: 0x80 is stored as 80 00 00 00.
  for (int i = 0; i < 4; ++i) bytes[0x3c + i] = static_cast<char>((offset >> (8 * i)) & 0xff);
  // The explicit length keeps the two NULs, at which a plain C string would end.
  bytes.replace(offset, 4, std::string("PE\0\0", 4));
  bytes[offset + 4] = static_cast<char>(machine & 0xff);
  bytes[offset + 5] = static_cast<char>(machine >> 8);
  return bytes;
}

uint16_t machineOf(const std::string& bytes) {
  return peMachine(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// With the header at 0x80 the machine field takes bytes 0x84 and 0x85, so 0x85 bytes cut it in
// half and 0x86 are just enough.
TEST(PeMachine, ReadsTheMachineOrNothing) {
  const std::string amd64 = image(kPeMachineAmd64);
  std::string noPe = amd64;
  noPe[0x81] = 'X';  // "PX\0\0"
  std::string elf = amd64;
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  elf.replace(0, 4,
              "\x7f"
              "ELF");
  const struct {
    const char* what;
    std::string bytes;
    uint16_t machine;
  } cases[] = {
      {"x86-64", amd64, kPeMachineAmd64},
      {"i386", image(kPeMachineI386), kPeMachineI386},
      {"arm64", image(kPeMachineArm64), kPeMachineArm64},
      {"header right after the DOS header", image(kPeMachineI386, 0x40), kPeMachineI386},
      {"no PE signature", noPe, 0},
      {"ELF, no MZ", elf, 0},
      {"ends inside the machine field", amd64.substr(0, 0x85), 0},
      {"ends right after the machine field", amd64.substr(0, 0x86), kPeMachineAmd64},
      {"offset beyond the bytes", image(kPeMachineAmd64, 0x80).substr(0, 0x70), 0},
      {"offset near 4 GiB",
       [] {
         std::string b = image(kPeMachineAmd64);
         // This reads as 0xFFFFFFFE. Adding 6 to it in 32 bits wraps round to 4, which would pass
         // a bounds check done that way.
         b.replace(0x3c, 4, "\xfe\xff\xff\xff");
         return b;
       }(),
       0},
      {"shorter than a DOS header", std::string("MZ"), 0},
      {"empty", std::string(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(machineOf(c.bytes), c.machine) << c.what;
  // A null pointer gives 0 even when the size claims there are bytes.
  EXPECT_EQ(peMachine(nullptr, 100), 0);
}

TEST(PeMachine, BitsOfTheMachines) {
  EXPECT_EQ(peMachineBits(kPeMachineI386), 32);
  EXPECT_EQ(peMachineBits(kPeMachineArmNt), 32);
  EXPECT_EQ(peMachineBits(kPeMachineAmd64), 64);
  EXPECT_EQ(peMachineBits(kPeMachineArm64), 64);
  EXPECT_EQ(peMachineBits(0x0200), 0);  // Itanium: neither of ours
  EXPECT_EQ(peMachineBits(0), 0);
}

}  // namespace
}  // namespace zen
