// The scoped registry key: each key it holds is closed once, through the platform.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/registry_key.h"
#include "tests/support/fake_os.h"

namespace zen {
namespace {

// The fake registry, with each close in the order it came.
class ClosesSeen : public test::FakeOs {
 public:
  std::vector<HKEY> closed;
  LONG RegCloseKey(HKEY key) override {
    closed.push_back(key);
    return FakeOs::RegCloseKey(key);
  }
};

TEST(RegistryKey, ClosesWhatItOpenedOnceAndAFailedOpenHoldsNothing) {
  ClosesSeen fake;
  fake.key("Software\\A");
  OsOverride use(fake);
  HKEY first = nullptr;
  {
    RegistryKey key;
    ASSERT_EQ(key.open(HKEY_LOCAL_MACHINE, "Software\\A", KEY_READ), ERROR_SUCCESS);
    first = key.get();
    EXPECT_TRUE(key.isOpen());
    // Opening again lets go of the key held first.
    EXPECT_EQ(key.open(HKEY_LOCAL_MACHINE, "Software\\None", KEY_READ), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(key.isOpen());
    EXPECT_EQ(fake.closed, std::vector<HKEY>{first});
  }
  EXPECT_EQ(fake.closed, std::vector<HKEY>{first});
  EXPECT_EQ(fake.openKeys, 0);

  // A predefined key taken over is closed as well.
  { RegistryKey performance(HKEY_PERFORMANCE_DATA); }
  EXPECT_EQ(fake.perfDataCloses, 1);
}

TEST(RegistryKey, AMovedKeyIsClosedOnceByItsLastHolder) {
  ClosesSeen fake;
  fake.key("Software\\A");
  fake.key("Software\\B");
  OsOverride use(fake);
  RegistryKey a;
  RegistryKey b;
  ASSERT_EQ(a.open(HKEY_LOCAL_MACHINE, "Software\\A", KEY_READ), ERROR_SUCCESS);
  ASSERT_EQ(b.open(HKEY_LOCAL_MACHINE, "Software\\B", KEY_READ), ERROR_SUCCESS);
  const HKEY keyA = a.get();
  const HKEY keyB = b.get();
  {
    RegistryKey moved(std::move(a));
    EXPECT_FALSE(a.isOpen());
    EXPECT_EQ(moved.get(), keyA);
    // Moving onto a key that holds one closes that one first.
    b = std::move(moved);
    EXPECT_EQ(fake.closed, std::vector<HKEY>{keyB});
    EXPECT_EQ(b.get(), keyA);
  }
  EXPECT_EQ(fake.closed, std::vector<HKEY>{keyB});
  b.close();
  a.close();
  EXPECT_EQ(fake.closed, (std::vector<HKEY>{keyB, keyA}));
  EXPECT_EQ(fake.openKeys, 0);
}

}  // namespace
}  // namespace zen
