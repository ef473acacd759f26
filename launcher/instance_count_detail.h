// The running-copy count's Windows 95 way, which its unit tests take alone;
// the launcher and zencheck use instance_count.h.
#pragma once

#include <string>

#include "launcher/instance_count.h"

namespace zen::detail {

// The toolhelp snapshot's processes of imageName that `filter` takes; 0 when
// the snapshot cannot be taken.
int countBySnapshot(const std::string& imageName, const CopyFilter& filter = {});

}  // namespace zen::detail
