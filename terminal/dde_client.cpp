#include "terminal/dde_client.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/debug_trace.h"
#include "platform/os.h"

namespace zen {

DdeClient::DdeClient(int timeoutSeconds) : timeout_(static_cast<DWORD>(timeoutSeconds) * 1000) {
  if (os().DdeInitializeA(&instance_, &DdeClient::callback, APPCMD_CLIENTONLY, 0) !=
          DMLERR_NO_ERROR ||
      instance_ == 0)
    instance_ = 0;
}

DdeClient::~DdeClient() {
  if (instance_ != 0) os().DdeUninitialize(instance_);
}

HDDEDATA CALLBACK DdeClient::callback(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) {
  return nullptr;
}

int DdeClient::LastError() const { return lastError_; }

void DdeClient::freeText(char* text) { delete[] text; }

// Stores the instance's error for a failure. DdeGetLastError forgets the error
// it reports, so one already read during the operation is kept when nothing
// newer is pending.
ResultCode DdeClient::fail(UINT observedError) {
  const UINT pending = os().DdeGetLastError(instance_);
  lastError_ = static_cast<int>(pending != DMLERR_NO_ERROR ? pending : observedError);
  return RC_DDE_FAILURE;
}

ResultCode DdeClient::Connect(const char* service, const char* topic, HCONV* conversation) {
  if (instance_ == 0) {
    debugTrace("connect %s|%s: no DDEML instance, result %d", service, topic, RC_DDE_FAILURE);
    return RC_DDE_FAILURE;
  }
  HSZ serviceName = os().DdeCreateStringHandleA(instance_, service, CP_WINANSI);
  HSZ topicName = os().DdeCreateStringHandleA(instance_, topic, CP_WINANSI);
  ResultCode result = RC_DDE_FAILURE;
  if (serviceName != nullptr && topicName != nullptr) {
    *conversation = os().DdeConnect(instance_, serviceName, topicName, nullptr);
    if (*conversation == nullptr) {
      result = RC_CONNECT_FAILED;
      lastError_ = RC_CONNECT_FAILED;
      connectError_ = os().DdeGetLastError(instance_);
    } else {
      result = RC_OK;
      opened_.push_back(*conversation);
    }
  }
  // A failed clean-up never hides the first failure.
  if (serviceName != nullptr && !os().DdeFreeStringHandle(instance_, serviceName) &&
      result == RC_OK)
    result = RC_DDE_FAILURE;
  if (topicName != nullptr && !os().DdeFreeStringHandle(instance_, topicName) && result == RC_OK)
    result = RC_DDE_FAILURE;
  if (result == RC_DDE_FAILURE) fail(DMLERR_NO_ERROR);
  debugTrace("connect %s|%s: result %d, DDEML error 0x%04X", service, topic, result,
             result == RC_OK               ? 0u
             : result == RC_CONNECT_FAILED ? connectError_
                                           : static_cast<unsigned>(lastError_));
  return result;
}

bool DdeClient::IsOpenConversation(HCONV conversation) {
  // Connect keeps no null handle, so a null one is never ours.
  if (std::find(opened_.begin(), opened_.end(), conversation) == opened_.end()) return false;
  CONVINFO info;
  std::memset(&info, 0, sizeof info);
  info.cb = sizeof info;
  return os().DdeQueryConvInfo(conversation, QID_SYNC, &info) != 0 &&
         (info.wStatus & ST_CONNECTED) != 0;
}

ResultCode DdeClient::Disconnect(HCONV conversation) {
  if (conversation == nullptr) return RC_NO_CONVERSATION;
  if (os().DdeDisconnect(conversation)) return RC_OK;
  return fail(DMLERR_NO_ERROR);
}

ResultCode DdeClient::Request(HCONV conversation, const char* item, char** data) {
  const ResultCode result = requestUntraced(conversation, item, data);
  traceTransaction("request", item, result);
  return result;
}

ResultCode DdeClient::Poke(HCONV conversation, const char* item, const char* value) {
  const ResultCode result = pokeUntraced(conversation, item, value);
  traceTransaction("poke", item, result);
  return result;
}

// Only a DDE failure stores the error of its own transaction; any other
// result would show an earlier failure's error as if it were this one's.
void DdeClient::traceTransaction(const char* kind, const char* item, ResultCode result) const {
  debugTrace("%s %s: result %d, DDEML error 0x%04X", kind, item, result,
             result == RC_DDE_FAILURE ? static_cast<unsigned>(lastError_) : 0u);
}

ResultCode DdeClient::requestUntraced(HCONV conversation, const char* item, char** data) {
  *data = nullptr;
  if (conversation == nullptr) return RC_NO_CONVERSATION;
  HSZ itemName = os().DdeCreateStringHandleA(instance_, item, CP_WINANSI);
  if (itemName == nullptr) return fail(DMLERR_NO_ERROR);

  ResultCode result = RC_DDE_FAILURE;
  HDDEDATA reply = os().DdeClientTransaction(nullptr, 0, conversation, itemName, CF_TEXT,
                                             XTYP_REQUEST, timeout_, nullptr);
  if (reply != nullptr) {
    DWORD size = 0;
    const LPBYTE bytes = os().DdeAccessData(reply, &size);
    if (bytes != nullptr) {
      // The copy holds the data's own bytes; one NUL more behind them keeps a
      // reader inside the buffer even when the server sent a text without
      // its NUL.
      char* copy = new (std::nothrow) char[static_cast<size_t>(size) + 1];
      if (copy != nullptr) {
        *data = copy;
        std::memcpy(copy, bytes, size);
        copy[size] = '\0';
      }
      if (os().DdeUnaccessData(reply)) result = RC_OK;
    }
    if (!os().DdeFreeDataHandle(reply) && result == RC_OK) result = RC_DDE_FAILURE;
  }

  UINT observed = DMLERR_NO_ERROR;
  if (!os().DdeFreeStringHandle(instance_, itemName)) {
    observed = os().DdeGetLastError(instance_);
    if (observed != DMLERR_NO_ERROR && result == RC_OK) result = RC_DDE_FAILURE;
  }
  return result == RC_DDE_FAILURE ? fail(observed) : result;
}

ResultCode DdeClient::pokeUntraced(HCONV conversation, const char* item, const char* value) {
  if (conversation == nullptr) return RC_NO_CONVERSATION;
  HSZ itemName = os().DdeCreateStringHandleA(instance_, item, CP_WINANSI);
  if (itemName == nullptr) return fail(DMLERR_NO_ERROR);
  HDDEDATA done =
      os().DdeClientTransaction(reinterpret_cast<LPBYTE>(const_cast<char*>(value)),
                                static_cast<DWORD>(std::strlen(value) + 1), conversation, itemName,
                                CF_TEXT, XTYP_POKE, timeout_, nullptr);
  ResultCode result = done != nullptr ? RC_OK : RC_DDE_FAILURE;
  if (!os().DdeFreeStringHandle(instance_, itemName) && result == RC_OK) result = RC_DDE_FAILURE;
  return result == RC_DDE_FAILURE ? fail(DMLERR_NO_ERROR) : result;
}

}  // namespace zen
