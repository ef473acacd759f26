// Resources and COM of the Linux stand-in: the generated string table and a COM always there.
#include <cstring>

#include "platform/posix/resources.h"
#include "platform/win32.h"

namespace zen::posix {

namespace {
const StringResource* table = nullptr;
size_t tableSize = 0;
}  // namespace

bool registerStringTable(const StringResource* entries, size_t count) {
  table = entries;
  tableSize = count;
  return true;
}

}  // namespace zen::posix

using namespace zen::posix;

int WINAPI LoadStringA(HINSTANCE, UINT id, LPSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (size_t i = 0; i < tableSize; ++i) {
    if (table[i].id != id) continue;
    const size_t length = std::strlen(table[i].text);
    const size_t n =
        length < static_cast<size_t>(size) - 1 ? length : static_cast<size_t>(size) - 1;
    std::memcpy(buffer, table[i].text, n);
    buffer[n] = '\0';
    return static_cast<int>(n);
  }
  buffer[0] = '\0';
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return 0;
}

HRESULT WINAPI OleInitialize(LPVOID) { return S_OK; }
