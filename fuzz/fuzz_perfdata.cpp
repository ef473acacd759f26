// Arbitrary bytes as the perflib counter names and the performance-data block
// that the instance count reads.
#include <cstdint>
#include <cstring>
#include <string>

#include "launcher/instance_count.h"
#include "tests/support/fake_os.h"

namespace {

std::string counters;
std::string block;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes split the input into the counter names and the block.
  if (size < 2) return 0;
  const size_t split = std::min<size_t>(size - 2, (data[0] << 8) | data[1]);
  counters.assign(reinterpret_cast<const char*>(data + 2), split);
  block.assign(reinterpret_cast<const char*>(data + 2 + split), size - 2 - split);

  zen::test::FakeOs fake;
  fake.key("software\\microsoft\\windows nt\\currentversion\\perflib\\009")["Counters"] = {
      REG_MULTI_SZ, counters};
  fake.perfData = [](LPCSTR, LPBYTE out, LPDWORD outSize) -> LONG {
    if (*outSize < block.size()) return ERROR_MORE_DATA;
    std::memcpy(out, block.data(), block.size());
    *outSize = static_cast<DWORD>(block.size());
    return ERROR_SUCCESS;
  };
  // Odd process ids in session 1, even ones in session 2, the rest unknown.
  for (DWORD pid = 0; pid < 64; ++pid) fake.sessions[pid] = pid % 2 != 0 ? 1 : 2;
  zen::OsOverride use(fake);
  const int n = zen::countByPerfData("zenjrun.exe");
  if (n < -1) __builtin_trap();
  // The session count reads each copy's process id counter besides.
  const int inSession = zen::countByPerfData("zenjrun.exe", zen::CopyFilter{true, 1});
  if (inSession < -1 || (n >= 0 && inSession > n)) __builtin_trap();
  // The walk alone, on exactly the bytes given.
  const int m = zen::countPerfInstances(reinterpret_cast<const unsigned char*>(block.data()),
                                        block.size(), "zenjrun.exe");
  if (m < -1) __builtin_trap();
  const int k = zen::countPerfInstances(reinterpret_cast<const unsigned char*>(block.data()),
                                        block.size(), "zenjrun.exe", zen::CopyFilter{true, 2}, 784);
  if (k < -1 || (m >= 0 && k > m)) __builtin_trap();
  return 0;
}
