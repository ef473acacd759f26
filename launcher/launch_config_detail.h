// The configuration file's limits and the wide text of its log's name, which
// its unit tests reach; the launcher and zencheck use launch_config.h.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win32.h"

namespace zen::detail {

// Far beyond any real configuration file and any line of one (a long class
// path included); a file past either is refused whole.
constexpr size_t kMaxConfigBytes = 4 * 1024 * 1024;
constexpr size_t kMaxConfigLineChars = 1024 * 1024;

// Text in the platform's UTF-16.
using WideString = std::basic_string<WCHAR>;

}  // namespace zen::detail
