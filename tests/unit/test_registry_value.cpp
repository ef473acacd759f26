// The NUL handling of registry texts read into a fixed buffer, and the read that uses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/registry_value.h"
#include "tests/support/fake_os.h"

namespace zen {
namespace {

TEST(RegistryText, EndsAtItsNulOrRightBehindItsBytesInsideTheBuffer) {
  struct Case {
    const char* what;
    std::string bytes;  // as the read left them; the rest of the buffer is 'x'
    DWORD bufferSize;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {"stored with its NUL", std::string("C:\\T\0", 5), 8, true, "C:\\T"},
      {"NUL inside the data", std::string("C:\0junk", 7), 8, true, "C:"},
      {"stored without its NUL", "C:\\T", 8, true, "C:\\T"},
      {"without its NUL, one byte short of full", "1234567", 8, true, "1234567"},
      {"full buffer ending in its NUL", std::string("1234567\0", 8), 8, true, "1234567"},
      {"full buffer without a NUL", "12345678", 8, false, nullptr},
      {"nothing read", "", 8, true, ""},
  };
  for (const Case& c : cases) {
    // Exactly bufferSize bytes, so that a write past them is caught.
    std::vector<char> buffer(c.bufferSize, 'x');
    std::copy(c.bytes.begin(), c.bytes.end(), buffer.begin());
    const bool ok =
        endRegistryText(buffer.data(), c.bufferSize, static_cast<DWORD>(c.bytes.size()));
    EXPECT_EQ(ok, c.ok) << c.what;
    if (c.ok) {
      EXPECT_STREQ(buffer.data(), c.text) << c.what;
    }
  }
}

// One read into an 8-byte buffer: what it gives and what it reports met.
TEST(RegistryText, AReadEndsItsTextInsideTheBufferAndReportsWhatItMet) {
  struct Case {
    const char* what;
    bool stored;
    test::FakeValue value;
    bool ok;
    const char* text;
    LONG result;
    DWORD type;
    DWORD size;
  };
  const Case cases[] = {
      {"a text with its NUL", true, test::sz("C:\\T"), true, "C:\\T", ERROR_SUCCESS, REG_SZ, 5},
      {"filling the buffer with its NUL", true, test::sz("1234567"), true, "1234567", ERROR_SUCCESS,
       REG_SZ, 8},
      {"without its NUL, one byte short of full",
       true,
       {REG_SZ, "1234567"},
       true,
       "1234567",
       ERROR_SUCCESS,
       REG_SZ,
       7},
      {"filling the buffer without a NUL",
       true,
       {REG_SZ, "12345678"},
       false,
       nullptr,
       ERROR_SUCCESS,
       REG_SZ,
       8},
      {"longer than the buffer", true, test::sz("12345678"), false, nullptr, ERROR_MORE_DATA,
       REG_SZ, 9},
      {"another type, reported and not judged",
       true,
       {REG_EXPAND_SZ, std::string("%A%\0", 4)},
       true,
       "%A%",
       ERROR_SUCCESS,
       REG_EXPAND_SZ,
       4},
      {"absent", false, {}, false, nullptr, ERROR_FILE_NOT_FOUND, REG_NONE, 8},
  };
  for (const Case& c : cases) {
    test::FakeOs fake;
    auto& values = fake.key("k");
    if (c.stored) values["v"] = c.value;
    OsOverride use(fake);
    HKEY key = nullptr;
    ASSERT_EQ(fake.RegOpenKeyExA(HKEY_LOCAL_MACHINE, "k", 0, KEY_READ, &key), ERROR_SUCCESS);
    char buffer[8];
    RegistryRead read;
    EXPECT_EQ(readRegistryText(key, "v", buffer, sizeof buffer, &read), c.ok) << c.what;
    if (c.ok) {
      EXPECT_STREQ(buffer, c.text) << c.what;
    }
    EXPECT_EQ(read.result, c.result) << c.what;
    EXPECT_EQ(read.type, c.type) << c.what;
    EXPECT_EQ(read.size, c.size) << c.what;
    // Without a report the outcome is the same.
    EXPECT_EQ(readRegistryText(key, "v", buffer, sizeof buffer), c.ok) << c.what;
    fake.RegCloseKey(key);
  }
}

}  // namespace
}  // namespace zen
