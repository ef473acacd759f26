// The result codes of the terminal conversation; 0 is success. Their numbers
// are shown in the debug output and the support check's report.
#pragma once

namespace zen {

enum ResultCode : int {
  RC_OK = 0,
  RC_NO_ANSWER = 100,        // the query's parser did not run
  RC_DDE_FAILURE = 101,      // a DDEML call failed; the client keeps the DDEML error
  RC_CONNECT_FAILED = 102,   // no server took the conversation
  RC_NO_CONVERSATION = 103,  // a null conversation handle was given
  RC_NO_RESPONSE = 200,
  RC_NOT_FOUND = 300,
  RC_NOT_SIGNED_ON = 301,
  RC_NO_PSEUDO_CITY = 310,
  RC_NO_SIGN = 311,
};

}  // namespace zen
