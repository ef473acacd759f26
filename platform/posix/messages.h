// What a thread's message queue (messages.cpp) and DDE ask of each other.
//
// The queue holds no messages of its own but a quit: the others are DDE input
// on the thread's sockets, which the queue waits on and hands to DDE to serve.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32.h"

namespace zen::posix {

// Makes the calling thread's queue now, before a signal handler may want it
// to post a quit (messages.cpp).
void prepareMessageQueue();

// Whether a message is waiting for the calling thread or arrives within
// `milliseconds` (INFINITE: however long that takes); none is taken off.
bool messageWithin(DWORD milliseconds);

// What windows.cpp adds to the queue: messages posted to the calling
// thread's windows, and their timers.

// Takes (or, without `remove`, only looks at) the calling thread's next
// posted message in [first, last] (0 and 0: any), else the WM_TIMER of a timer
// that is due; false when there is none.
bool takeWindowMessage(MSG* msg, bool remove, UINT first, UINT last);
// A descriptor that becomes readable when a message is posted to the calling
// thread, -1 while it has no window; drainWindowWake empties it.
int windowWakeFd();
void drainWindowWake();
// Milliseconds until the calling thread's next timer is due (0 when one is
// due), -1 when it has none.
int64_t nextTimerMs();
// Calls the window procedure (or timer procedure) of a window message.
LRESULT dispatchWindowMessage(const MSG* msg);

// The rest is DDE's (ddeml_link.cpp).

struct WatchedSocket {
  uintptr_t id;  // a listener's or a link's number
  int fd;
  short events;
};

// The sockets the calling thread waits on, in the order they were made:
// those of its instances and its client links, not being served further up
// the stack; with serversOnly, its services and their links only.
std::vector<WatchedSocket> watchedSockets(bool serversOnly);

// The instance a watched socket belongs to (0 for a client link, which is
// the thread's).
DWORD socketInstance(uintptr_t id);

// Serves the input of one of the calling thread's sockets.
void serveSocket(uintptr_t id);

}  // namespace zen::posix
