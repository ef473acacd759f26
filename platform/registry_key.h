// An open registry key that closes itself, whichever way its holder's code ends.
#pragma once

#include "platform/win32.h"

namespace zen {

// Owns one open key and closes it once, through os(), so that a test's fake
// registry sees every close. Moving hands the key over; the key moved from
// closes nothing.
class RegistryKey {
 public:
  RegistryKey() = default;
  // Takes over `handle`, an open key (or a predefined one that is closed
  // after use, such as HKEY_PERFORMANCE_DATA); null holds nothing.
  explicit RegistryKey(HKEY handle) : handle_(handle) {}
  ~RegistryKey() { close(); }
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Opens `subKey` below `parent` with `access` in place of the key held;
  // the platform's result. A key that does not open leaves this one empty.
  LONG open(HKEY parent, LPCSTR subKey, REGSAM access);
  // Closes the key held, if any, at once.
  void close();

  HKEY get() const { return handle_; }
  bool isOpen() const { return handle_ != nullptr; }

 private:
  HKEY handle_ = nullptr;
};

}  // namespace zen
