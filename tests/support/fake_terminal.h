// A terminal emulator behind a fake DDEML, in the test's own process: it
// serves KeyboardLocked, ClearWindow, Transmit and LastReceive from a script
// of answer pages per command, and fails on demand.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_os.h"

namespace zen::test {

class FakeTerminal : public FakeOs {
 public:
  // WIN.INI [Lumenpost]; an absent key is absent.
  std::map<std::string, std::string> profile;

  // Answer pages per command as the host receives it (host characters).
  std::map<std::string, std::vector<std::string>> answers;
  std::string unknownAnswer = "INVALID FORMAT\r";
  bool serverUp = true;
  int lockedPolls = 0;           // "1" answers before each command is accepted
  bool lockedForever = false;    // every poll finds the keyboard locked
  std::string lockedText = "1";  // what a locked keyboard reads as
  int failAtTransaction = -1;    // from this transaction on (counted from 0) the server is gone
  bool refuseClearWindow = false;
  int messagesWaiting = 0;        // window messages PeekMessageA hands out
  DWORD tickCount = 0;            // the clock; the waits move it, and each transaction
  DWORD ticksPerTransaction = 0;  // by this many milliseconds
  // As Wine's DDEML: no second conversation for an instance that holds one
  // (until DdeDisconnect), refused with this error.
  bool oneConversationPerInstance = false;
  UINT secondConnectError = DMLERR_NO_ERROR;
  std::set<uintptr_t> ended;  // conversations the server ended

  // What it saw.
  std::vector<std::string> commands;
  int connects = 0;
  int transactions = 0;
  int keyboardPolls = 0;
  int clears = 0;
  int peeks = 0;
  int dispatches = 0;
  std::vector<DWORD> waits;  // the time-out of each wait for the thread's messages
  int liveData = 0;

  DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR fallback, LPSTR buffer,
                          DWORD size) override {
    std::string value = fallback != nullptr ? fallback : "";
    if (std::string(section) == "Lumenpost" && profile.count(key) != 0) value = profile[key];
    const size_t n = std::min<size_t>(value.size(), size - 1);
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return static_cast<DWORD>(n);
  }

  UINT DdeInitializeA(LPDWORD instance, PFNCALLBACK, DWORD, DWORD) override {
    *instance = ++instances_;
    return DMLERR_NO_ERROR;
  }
  BOOL DdeUninitialize(DWORD) override { return TRUE; }
  HSZ DdeCreateStringHandleA(DWORD, LPCSTR text, int) override {
    strings_.push_back(text);
    return reinterpret_cast<HSZ>(strings_.size());
  }
  BOOL DdeFreeStringHandle(DWORD, HSZ) override { return TRUE; }
  HCONV DdeConnect(DWORD instance, HSZ service, HSZ topic, PCONVCONTEXT) override {
    if (!serverUp || gone() || name(service) != "Orvexlink" || name(topic) != "0") {
      error_ = DMLERR_NO_CONV_ESTABLISHED;
      return nullptr;
    }
    if (oneConversationPerInstance) {
      for (const auto& [conversation, owner] : owners_) {
        if (owner == instance) {
          error_ = secondConnectError;
          return nullptr;
        }
      }
    }
    owners_[static_cast<uintptr_t>(++connects)] = instance;
    return reinterpret_cast<HCONV>(static_cast<uintptr_t>(connects));
  }
  BOOL DdeDisconnect(HCONV conversation) override {
    owners_.erase(reinterpret_cast<uintptr_t>(conversation));
    return TRUE;
  }
  UINT DdeQueryConvInfo(HCONV conversation, DWORD transaction, PCONVINFO info) override {
    const uintptr_t id = reinterpret_cast<uintptr_t>(conversation);
    if (owners_.count(id) == 0 || transaction != QID_SYNC || info->cb != sizeof *info) return 0;
    info->wStatus = ST_CLIENT | (ended.count(id) != 0 ? ST_TERMINATED : ST_CONNECTED);
    return sizeof *info;
  }

  HDDEDATA DdeClientTransaction(LPBYTE data, DWORD size, HCONV conversation, HSZ item, UINT,
                                UINT type, DWORD, LPDWORD) override {
    if (conversation == nullptr) {
      error_ = DMLERR_INVALIDPARAMETER;
      return nullptr;
    }
    const bool alive = !gone();
    ++transactions;
    tickCount += ticksPerTransaction;
    if (!alive) {
      error_ = DMLERR_SERVER_DIED;
      return nullptr;
    }
    const std::string itemName = name(item);
    if (type == XTYP_REQUEST && itemName == "KeyboardLocked") {
      ++keyboardPolls;
      if (lockedForever) return text(lockedText);
      if (locksLeft_ > 0) {
        --locksLeft_;
        return text(lockedText);
      }
      return text("0");
    }
    if (type == XTYP_REQUEST && itemName == "LastReceive") return text(screen_);
    if (type == XTYP_POKE && itemName == "ClearWindow" && !refuseClearWindow) {
      ++clears;
      screen_.clear();
      return reinterpret_cast<HDDEDATA>(1);
    }
    if (type == XTYP_POKE && itemName == "Transmit") {
      const std::string command(reinterpret_cast<const char*>(data), size > 0 ? size - 1 : 0);
      commands.push_back(command);
      locksLeft_ = lockedPolls;
      if (command == "MD") {
        const auto& pages = answers[current_];
        if (page_ + 1 < pages.size()) ++page_;
        screen_ = pages.empty() ? std::string() : pages[page_];
      } else if (answers.count(command) != 0) {
        current_ = command;
        page_ = 0;
        screen_ = answers[command].empty() ? std::string() : answers[command][0];
      } else {
        current_.clear();
        screen_ = unknownAnswer;
      }
      return reinterpret_cast<HDDEDATA>(1);
    }
    error_ = DMLERR_NOTPROCESSED;
    return nullptr;
  }
  LPBYTE DdeAccessData(HDDEDATA data, LPDWORD size) override {
    auto* bytes = reinterpret_cast<std::string*>(data);
    *size = static_cast<DWORD>(bytes->size());
    return reinterpret_cast<LPBYTE>(bytes->data());
  }
  BOOL DdeUnaccessData(HDDEDATA) override { return TRUE; }
  BOOL DdeFreeDataHandle(HDDEDATA data) override {
    delete reinterpret_cast<std::string*>(data);
    --liveData;
    return TRUE;
  }
  UINT DdeGetLastError(DWORD) override {
    const UINT e = error_;
    error_ = DMLERR_NO_ERROR;
    return e;
  }
  BOOL PeekMessageA(LPMSG msg, HWND, UINT, UINT, UINT remove) override {
    ++peeks;
    EXPECT_EQ(remove, static_cast<UINT>(PM_REMOVE));
    if (messagesWaiting == 0) return FALSE;
    --messagesWaiting;
    std::memset(msg, 0, sizeof *msg);
    return TRUE;
  }
  // Nothing arrives while the thread waits: each wait runs its full time.
  DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE*, BOOL, DWORD milliseconds,
                                  DWORD wakeMask) override {
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(wakeMask, static_cast<DWORD>(QS_ALLINPUT));
    waits.push_back(milliseconds);
    tickCount += milliseconds;
    return WAIT_TIMEOUT;
  }
  DWORD GetTickCount() override { return tickCount; }
  BOOL TranslateMessage(const MSG*) override { return TRUE; }
  LRESULT DispatchMessageA(const MSG*) override {
    ++dispatches;
    return 0;
  }

 private:
  bool gone() const { return failAtTransaction >= 0 && transactions >= failAtTransaction; }
  std::string name(HSZ handle) const {
    const size_t index = reinterpret_cast<size_t>(handle);
    return index >= 1 && index <= strings_.size() ? strings_[index - 1] : std::string();
  }
  HDDEDATA text(const std::string& value) {
    ++liveData;
    return reinterpret_cast<HDDEDATA>(new std::string(value.c_str(), value.size() + 1));
  }

  DWORD instances_ = 0;
  std::map<uintptr_t, DWORD> owners_;  // open conversations and their instances
  std::vector<std::string> strings_;
  std::string screen_;
  std::string current_;
  size_t page_ = 0;
  int locksLeft_ = 0;
  UINT error_ = DMLERR_NO_ERROR;
};

}  // namespace zen::test
