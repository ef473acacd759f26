// A small DDEML client: one instance, conversations by service and topic,
// text requests and pokes, every failure a result code.
#pragma once

#include <vector>

#include "platform/win32.h"
#include "terminal/result_codes.h"

namespace zen {

class DdeClient {
 public:
  // Never fails: a client whose DDEML instance could not be made fails each
  // Connect instead.
  explicit DdeClient(int timeoutSeconds);
  virtual ~DdeClient();
  DdeClient(const DdeClient&) = delete;
  DdeClient& operator=(const DdeClient&) = delete;

  // The DDEML error of the last failure reported as RC_DDE_FAILURE, or 102
  // after a refused connection; 0 until then, never reset. Part of the
  // client's interface; nothing in the system calls it.
  virtual int LastError() const;
  // Opens a conversation and writes its handle, null or not, to *conversation.
  virtual ResultCode Connect(const char* service, const char* topic, HCONV* conversation);
  // Part of the client's interface; nothing in the system calls it.
  virtual ResultCode Disconnect(HCONV conversation);
  // Hands the caller a private copy of the item's text in *data (release it
  // with freeText), whatever the result: it is handed out before the data
  // handle is given back.
  virtual ResultCode Request(HCONV conversation, const char* item, char** data);
  // Sends value with its NUL.
  virtual ResultCode Poke(HCONV conversation, const char* item, const char* value);

  static void freeText(char* text);

 protected:
  // Whether the conversation is one that Connect of this client opened and
  // that is still connected, as DDEML tells it now.
  bool IsOpenConversation(HCONV conversation);

  // The DDEML error of the last connection refused (RC_CONNECT_FAILED), as
  // the instance reported it; DMLERR_NO_ERROR when it gave none.
  UINT ConnectError() const { return connectError_; }

  // The time-out of every transaction, in milliseconds.
  DWORD timeout() const { return timeout_; }

 private:
  static HDDEDATA CALLBACK callback(UINT type, UINT format, HCONV conversation, HSZ hsz1, HSZ hsz2,
                                    HDDEDATA data, ULONG_PTR data1, ULONG_PTR data2);
  ResultCode fail(UINT observedError);
  // Request and Poke without their debug line, which they add once for
  // every outcome.
  ResultCode requestUntraced(HCONV conversation, const char* item, char** data);
  ResultCode pokeUntraced(HCONV conversation, const char* item, const char* value);
  // One debug line for a request or poke: its item, result and DDEML error.
  void traceTransaction(const char* kind, const char* item, ResultCode result) const;

  DWORD instance_ = 0;
  DWORD timeout_ = 0;  // milliseconds
  int lastError_ = 0;
  UINT connectError_ = DMLERR_NO_ERROR;
  // The conversations Connect opened, and no other.
  std::vector<HCONV> opened_;
};

}  // namespace zen
