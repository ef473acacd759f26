// The runtime search's steps that its unit tests take one by one; the
// launcher and zencheck use runtime_search.h.
#pragma once

#include <cstddef>
#include <string>

#include "platform/registry_key.h"
#include "platform/win32.h"

namespace zen::detail {

// The release key of the "Java Runtime Environment" key for
// `requiredRelease`, its JavaHome in `javaHome`; an empty key, after the
// error lines, when there is none.
RegistryKey lookupRegisteredJre(const std::string& requiredRelease, std::string& javaHome);
// A REG_SZ value that fits `buffer` with a byte to spare, NUL-terminated.
bool queryStringValue(HKEY key, const char* valueName, char* buffer, DWORD bufferSize);

// Where the runtime is looked for when the launcher's folder and the old key hold none: a
// registry key family of today's installers, tried in the order of
// registryFamilies(), then JAVA_HOME.
struct RegistryFamily {
  const char* key;        // below HKEY_LOCAL_MACHINE; its subkeys are releases
  const char* homeKey;    // below a release's key, where the home value is; "" for the release key
  const char* homeValue;  // the value that holds the home folder
  bool runtimeUnderJre;   // a development kit whose runtime is in jre\ when it has one
};
const RegistryFamily* registryFamilies(size_t& count);
// Releases compared as numbers part by part ("1.8" < "11" < "17.0.2"; a
// missing part counts as 0): negative, zero or positive.
int compareReleases(const std::string& a, const std::string& b);

}  // namespace zen::detail
