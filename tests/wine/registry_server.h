// The registry of a prefix, served by its desktop holder (boxwatch --desktop)
// to the test program that owns the prefix: every `wine reg` run costs a
// Wine program start (a fifth of a second natively, seconds under
// emulation), while the holder runs anyway.
//
// The test program drops request files into a folder of the prefix's own;
// the holder answers each, one at a time, in the order of their numbers.
// Both sides write a file under another name first and rename it into place
// whole, so that neither reads a file half written:
//   N.part -> N.req       a request, N counting up from 1
//   N.answering -> N.ans  its answer
// A request is a line "KIND VIEW" (VIEW: 32 or 64, the registry view, as
// reg.exe's /reg:32 and /reg:64), then what the kind needs:
//   import VIEW\nTEXT      registry text in the export format, version 5,
//                          read as 8-bit text of the ANSI code page
//   delete VIEW\nKEY       the key with everything below it
//   key VIEW\nKEY          whether the key is there
//   value VIEW\nKEY\nNAME  one value
// KEY begins with its root, long or short (HKEY_LOCAL_MACHINE or HKLM,
// HKEY_CURRENT_USER or HKCU, HKEY_CLASSES_ROOT or HKCR, HKEY_USERS or HKU);
// KEY and NAME are UTF-8, as a host command line gives them to reg.exe. The
// answer's first line is one of
//   ok           done; for a value of text (REG_SZ, REG_EXPAND_SZ, all ASCII)
//                its data follows on the next line, unexpanded, as reg.exe
//                shows it
//   missing      the key or the value is not there (a delete of a missing
//                key is ok)
//   other TYPE   the value is there, of a type or text not given here
//   error TEXT   the request could not be carried out
#pragma once

#include <string>

namespace zen::winetest {

// Serves the requests that come into `folder` (a Windows path), for ever.
[[noreturn]] void serveRegistry(const std::string& folder);

}  // namespace zen::winetest
