// DdeClient against a scripted DDEML: every branch, the frees on every path
// and what becomes the last error.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>
#include <string>

#include "terminal/dde_client.h"
#include "tests/support/fake_os.h"

namespace zen {
namespace {

// Builds a conversation handle from a plain number. The fake never dereferences it, so tests only
// compare it for equality.
HCONV conv(uintptr_t n) { return reinterpret_cast<HCONV>(n); }

// Stands in for the DDEML calls. A test sets the upper fields to choose which call fails, and the
// client's calls update the counters below them. All state lasts as long as the fake, so call
// indexes and queued errors run on across several client calls.
class FakeDdeml : public test::FakeOs {
 public:
  UINT initResult = DMLERR_NO_ERROR;
  DWORD initInstance = 7;
  std::set<int> createFails;  // the n-th DdeCreateStringHandleA (from 0) gives null
  std::set<int> freeFails;    // the n-th DdeFreeStringHandle fails
  HCONV connectResult = conv(0x100);
  bool transactionFails = false;
  // The explicit length keeps the terminating NUL, so the client is told 2 bytes for the text "1".
  std::string data = std::string("1\0", 2);
  bool accessFails = false;
  bool unaccessFails = false;
  bool freeDataFails = false;
  // Once the queue is empty the fake reports DMLERR_NO_ERROR, so a failure with nothing queued
  // looks like one without an error code.
  std::deque<UINT> errors;  // what DdeGetLastError reports, each once

  // What it saw.
  int creates = 0, frees = 0, liveStrings = 0, liveData = 0, uninits = 0;
  std::string sent;
  UINT sentType = 0, sentFormat = 0;
  DWORD sentTimeout = 0;

  UINT DdeInitializeA(LPDWORD instance, PFNCALLBACK callback, DWORD commands, DWORD) override {
    EXPECT_NE(callback, nullptr);
    EXPECT_EQ(commands, static_cast<DWORD>(APPCMD_CLIENTONLY));
    *instance = initInstance;
    // The instance has been written even when an error is returned, so a client that looked only
    // at the instance would take a failed start for a good one.
    return initResult;
  }
  BOOL DdeUninitialize(DWORD) override {
    ++uninits;
    return TRUE;
  }
  HSZ DdeCreateStringHandleA(DWORD instance, LPCSTR, int codePage) override {
    EXPECT_EQ(instance, initInstance);
    EXPECT_EQ(codePage, CP_WINANSI);
    // The counter moves on failed calls too, so the index means the n-th attempt. With createFails
    // = {1} the first call succeeds and the second gives null.
    if (createFails.count(creates++)) return nullptr;
    ++liveStrings;
    // creates is already incremented here, so the first handle is 1 and a success is never null.
    return reinterpret_cast<HSZ>(static_cast<uintptr_t>(creates));
  }
  BOOL DdeFreeStringHandle(DWORD, HSZ) override {
    // The count drops even when the call is scripted to fail: liveStrings measures whether the
    // client tried to free each handle, not whether the free worked.
    --liveStrings;
    return freeFails.count(frees++) ? FALSE : TRUE;
  }
  HCONV DdeConnect(DWORD, HSZ, HSZ, PCONVCONTEXT context) override {
    EXPECT_EQ(context, nullptr);
    return connectResult;
  }
  BOOL DdeDisconnect(HCONV) override { return TRUE; }
  HDDEDATA DdeClientTransaction(LPBYTE bytes, DWORD size, HCONV, HSZ, UINT format, UINT type,
                                DWORD timeout, LPDWORD result) override {
    EXPECT_EQ(result, nullptr);
    // A null buffer is recorded as empty whatever size came with it. The bytes are copied so a
    // test can read them after the client's call has returned.
    sent.assign(reinterpret_cast<const char*>(bytes), bytes ? size : 0);
    sentType = type;
    sentFormat = format;
    sentTimeout = timeout;
    if (transactionFails) return nullptr;
    // Pokes raise this count as well as requests, but only the request tests check that it returns
    // to 0.
    ++liveData;
    return reinterpret_cast<HDDEDATA>(0x200);
  }
  LPBYTE DdeAccessData(HDDEDATA, LPDWORD size) override {
    if (accessFails) return nullptr;
    *size = static_cast<DWORD>(data.size());
    // The pointer leads into the fake's own string, so only the reported size bounds it. For "AB"
    // that is 2 bytes with no NUL counted.
    return reinterpret_cast<LPBYTE>(data.data());
  }
  BOOL DdeUnaccessData(HDDEDATA) override { return unaccessFails ? FALSE : TRUE; }
  BOOL DdeFreeDataHandle(HDDEDATA) override {
    --liveData;
    return freeDataFails ? FALSE : TRUE;
  }
  UINT DdeGetLastError(DWORD) override {
    if (errors.empty()) return DMLERR_NO_ERROR;
    const UINT e = errors.front();
    errors.pop_front();
    return e;
  }
};

TEST(DdeClient, ConstructionNeverFailsAndTheInstanceEndsWithTheClient) {
  struct Case {
    UINT result;
    DWORD instance;
    bool usable;
  };
  for (const Case& c : {Case{DMLERR_NO_ERROR, 7, true}, Case{DMLERR_SYS_ERROR, 7, false},
                        Case{DMLERR_NO_ERROR, 0, false}}) {
    FakeDdeml fake;
    fake.initResult = c.result;
    fake.initInstance = c.instance;
    // The override has to be in place before the client is built, because construction already
    // calls DdeInitializeA. Declared after the fake, it is also destroyed before it.
    OsOverride use(fake);
    {
      // The inner block ends the client's life before uninits is checked below.
      DdeClient client(40);
      // An arbitrary non-null value, so both a write of null and a write of the connect result
      // would show.
      HCONV handle = conv(0x55);
      const int rc = client.Connect("Orvexlink", "0", &handle);
      EXPECT_EQ(rc == RC_OK, c.usable);
      if (!c.usable) {
        EXPECT_NE(rc, RC_OK);
        EXPECT_EQ(handle, conv(0x55)) << "the caller's handle was touched";
        EXPECT_EQ(client.LastError(), 0);
        EXPECT_EQ(fake.creates, 0);
      }
    }
    // A failed start leaves nothing to end, so DdeUninitialize must not be called for it.
    EXPECT_EQ(fake.uninits, c.usable ? 1 : 0);
  }
}

// One scripted Connect. The script is a plain function pointer, so its lambdas cannot capture.
// handleWritten means the connect result was stored, even when that result is null.
struct ConnectCase {
  const char* what;
  void (*script)(FakeDdeml&);
  int rc;
  bool handleWritten;
  int lastError;
};

TEST(DdeClient, ConnectBranches) {
  const ConnectCase cases[] = {
      {"accepted", [](FakeDdeml&) {}, RC_OK, true, 0},
      {"refused",
       [](FakeDdeml& f) {
         // The caller gets the null handle and the last error becomes 102, not the DDEML code
         // queued below.
         f.connectResult = nullptr;
         f.errors = {DMLERR_NO_CONV_ESTABLISHED};
       },
       RC_CONNECT_FAILED, true, 102},
      {"no service handle",
       [](FakeDdeml& f) {
         f.createFails = {0};
         f.errors = {DMLERR_SYS_ERROR};
       },
       RC_DDE_FAILURE, false, DMLERR_SYS_ERROR},
      {"no topic handle",
       [](FakeDdeml& f) {
         // The service string exists by now, so the liveStrings check proves it is freed on this
         // early exit.
         f.createFails = {1};
         f.errors = {DMLERR_LOW_MEMORY};
       },
       RC_DDE_FAILURE, false, DMLERR_LOW_MEMORY},
      {"service free fails",
       [](FakeDdeml& f) {
         // The conversation was opened, so the caller receives its handle although the result is a
         // failure.
         f.freeFails = {0};
         f.errors = {DMLERR_INVALIDPARAMETER};
       },
       RC_DDE_FAILURE, true, DMLERR_INVALIDPARAMETER},
      {"free fails after a refusal",
       [](FakeDdeml& f) {
         f.connectResult = nullptr;
         // The second free fails with no error queued, and the refusal's result and its 102 both
         // stand.
         f.freeFails = {1};
       },
       RC_CONNECT_FAILED, true, 102},
  };
  for (const ConnectCase& c : cases) {
    FakeDdeml fake;
    c.script(fake);
    OsOverride use(fake);
    DdeClient client(40);
    HCONV handle = conv(0x55);
    EXPECT_EQ(client.Connect("Orvexlink", "0", &handle), c.rc) << c.what;
    EXPECT_EQ(handle, c.handleWritten ? fake.connectResult : conv(0x55)) << c.what;
    EXPECT_EQ(client.LastError(), c.lastError) << c.what;
    EXPECT_EQ(fake.liveStrings, 0) << c.what << ": a string handle was not freed";
  }
}

// One scripted Request. A non-null text beside a failure result means the caller still owns a
// buffer to free.
struct RequestCase {
  const char* what;
  void (*script)(FakeDdeml&);
  int rc;
  const char* text;  // null: no buffer handed out
  int lastError;
};

TEST(DdeClient, RequestBranches) {
  const RequestCase cases[] = {
      {"text", [](FakeDdeml&) {}, RC_OK, "1", 0},
      {"no item handle",
       [](FakeDdeml& f) {
         f.createFails = {0};
         f.errors = {DMLERR_SYS_ERROR};
       },
       RC_DDE_FAILURE, nullptr, DMLERR_SYS_ERROR},
      {"transaction fails",
       [](FakeDdeml& f) {
         f.transactionFails = true;
         f.errors = {DMLERR_DATAACKTIMEOUT};
       },
       RC_DDE_FAILURE, nullptr, DMLERR_DATAACKTIMEOUT},
      {"no access",
       [](FakeDdeml& f) {
         // The transaction did return a data handle, so it must be freed even though its bytes
         // were never read.
         f.accessFails = true;
         f.errors = {DMLERR_INVALIDPARAMETER};
       },
       RC_DDE_FAILURE, nullptr, DMLERR_INVALIDPARAMETER},
      {"unaccess fails",
       [](FakeDdeml& f) {
         f.unaccessFails = true;
         f.errors = {DMLERR_INVALIDPARAMETER};
       },
       RC_DDE_FAILURE, "1", DMLERR_INVALIDPARAMETER},
      {"data free fails",
       [](FakeDdeml& f) {
         f.freeDataFails = true;
         f.errors = {DMLERR_INVALIDPARAMETER};
       },
       RC_DDE_FAILURE, "1", DMLERR_INVALIDPARAMETER},
      // A failed item free counts only when the instance reports an error,
      // and that error is the one kept.
      {"item free fails with an error",
       [](FakeDdeml& f) {
         f.freeFails = {0};
         f.errors = {DMLERR_SYS_ERROR};
       },
       RC_DDE_FAILURE, "1", DMLERR_SYS_ERROR},
      {"item free fails without an error", [](FakeDdeml& f) { f.freeFails = {0}; }, RC_OK, "1", 0},
      {"text without its NUL", [](FakeDdeml& f) { f.data = "AB"; }, RC_OK, "AB", 0},
  };
  for (const RequestCase& c : cases) {
    FakeDdeml fake;
    c.script(fake);
    OsOverride use(fake);
    DdeClient client(40);
    char* text = reinterpret_cast<char*>(0x1);  // must be reset whatever happens
    EXPECT_EQ(client.Request(conv(0x100), "LastReceive", &text), c.rc) << c.what;
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr) << c.what;
    } else {
      ASSERT_NE(text, nullptr) << c.what;
      EXPECT_STREQ(text, c.text) << c.what;
    }
    // This also runs for the cases that hand out null, so freeText has to accept it.
    DdeClient::freeText(text);
    EXPECT_EQ(client.LastError(), c.lastError) << c.what;
    EXPECT_EQ(fake.liveStrings, 0) << c.what;
    EXPECT_EQ(fake.liveData, 0) << c.what;
    // The type stays 0 when no transaction was reached, as when the item handle could not be made.
    if (fake.sentType != 0) {
      EXPECT_EQ(fake.sentType, static_cast<UINT>(XTYP_REQUEST));
      EXPECT_EQ(fake.sentFormat, static_cast<UINT>(CF_TEXT));
      // The constructor takes seconds and DDEML takes milliseconds: 40 becomes 40000.
      EXPECT_EQ(fake.sentTimeout, 40000u);
    }
  }
}

TEST(DdeClient, NullConversationTouchesNothing) {
  FakeDdeml fake;
  OsOverride use(fake);
  DdeClient client(40);
  char* text = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(client.Request(nullptr, "LastReceive", &text), RC_NO_CONVERSATION);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(client.Poke(nullptr, "Transmit", "x"), RC_NO_CONVERSATION);
  EXPECT_EQ(client.Disconnect(nullptr), RC_NO_CONVERSATION);
  // The null check comes before any string handle is made, and the refusal is not recorded as a
  // last error.
  EXPECT_EQ(fake.creates, 0);
  EXPECT_EQ(client.LastError(), 0);
}

TEST(DdeClient, PokeSendsTheTextWithItsNul) {
  // Lengths are given because a std::string built from a bare literal stops at the first NUL.
  // "OP/W*" is sent as 5 characters plus the NUL, 6 bytes, and an empty value still sends 1.
  const std::pair<const char*, std::string> cases[] = {
      {"", std::string(1, '\0')},
      {"OP/W*", std::string("OP/W*\0", 6)},
  };
  for (const auto& [value, bytes] : cases) {
    FakeDdeml fake;
    OsOverride use(fake);
    DdeClient client(3);
    EXPECT_EQ(client.Poke(conv(0x100), "Transmit", value), RC_OK);
    EXPECT_EQ(fake.sent, bytes);
    EXPECT_EQ(fake.sentType, static_cast<UINT>(XTYP_POKE));
    EXPECT_EQ(fake.sentTimeout, 3000u);
    EXPECT_EQ(fake.liveStrings, 0);
  }
  FakeDdeml fake;
  fake.transactionFails = true;
  // Both the transaction and the string free fail, but only one error is queued. The transaction's
  // error must survive the failing free.
  fake.freeFails = {0};
  fake.errors = {DMLERR_POKEACKTIMEOUT};
  OsOverride use(fake);
  DdeClient client(3);
  EXPECT_EQ(client.Poke(conv(0x100), "Transmit", "x"), RC_DDE_FAILURE);
  EXPECT_EQ(client.LastError(), DMLERR_POKEACKTIMEOUT);
}

// The last error is sticky: a successful Request and Connect after the failure leave it unchanged,
// so it does not tell whether the latest call worked.
TEST(DdeClient, LastErrorOutlivesLaterSuccesses) {
  FakeDdeml fake;
  OsOverride use(fake);
  DdeClient client(40);
  fake.transactionFails = true;
  fake.errors = {DMLERR_NOTPROCESSED};
  char* text = nullptr;
  EXPECT_EQ(client.Request(conv(0x100), "Nothing", &text), RC_DDE_FAILURE);
  fake.transactionFails = false;
  EXPECT_EQ(client.Request(conv(0x100), "LastReceive", &text), RC_OK);
  DdeClient::freeText(text);
  HCONV handle = nullptr;
  EXPECT_EQ(client.Connect("Orvexlink", "0", &handle), RC_OK);
  EXPECT_EQ(client.LastError(), DMLERR_NOTPROCESSED);
}

}  // namespace
}  // namespace zen
