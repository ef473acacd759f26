#include "platform/registry_key.h"

#include <utility>

#include "platform/os.h"

namespace zen {

RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

LONG RegistryKey::open(HKEY parent, LPCSTR subKey, REGSAM access) {
  close();
  HKEY opened = nullptr;
  const LONG result = os().RegOpenKeyExA(parent, subKey, 0, access, &opened);
  if (result == ERROR_SUCCESS) handle_ = opened;
  return result;
}

void RegistryKey::close() {
  if (handle_ != nullptr) os().RegCloseKey(std::exchange(handle_, nullptr));
}

}  // namespace zen
