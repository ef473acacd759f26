// The running-copy count's Windows 95 way and its performance-data walk at
// either width, which its unit tests take alone;
// the launcher and zencheck use instance_count.h.
#pragma once

#include <string>

#include "launcher/instance_count.h"

namespace zen::detail {

// The toolhelp snapshot's processes of imageName that `filter` takes; 0 when
// the snapshot cannot be taken.
int countBySnapshot(const std::string& imageName, const CopyFilter& filter = {});

// countPerfInstances with offsets of `Offset`'s width, 32 or 64 bits: the
// launcher takes size_t's; the tests take the 32-bit launcher's on any machine.
template <typename Offset>
int countPerfInstancesWith(const unsigned char* block, Offset size, const std::string& imageName,
                           const CopyFilter& filter, DWORD idCounter);

}  // namespace zen::detail
