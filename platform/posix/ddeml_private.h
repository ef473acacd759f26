// The data model of the stand-in's DDEML, shared by its files: atoms, data
// objects, instances, listeners, links and conversations, and the one
// process-wide state that holds them.
//
// A served service is a Unix domain socket in the folder of the serving
// process's session below the prefix's dde folder (see socket_folder.h, and
// serviceFolder). A client thread connects to it once and
// carries all its conversations with the service over that connection, in the
// frames of dde_frame.h.
//
// As in DDEML an instance belongs to the thread that made it, and a server's
// callbacks run only on that thread, while it takes and dispatches messages:
// GetMessageA/PeekMessageA wait on the sockets of the thread's instances and
// return a message naming the socket that has input; DispatchMessageA reads
// it and makes the callbacks (messages.cpp). A synchronous client transaction
// (and DdeConnect) waits the same way for its answer and meanwhile serves the
// thread's own services, so one thread can be client and server of itself.
//
// Every wait is bounded (the caller's time-out, or kHandshakeTime for a
// connection): sockets are non-blocking, but for a client link's read, which
// has a receive time-out. Sends use MSG_NOSIGNAL so that a peer that has gone
// cannot raise SIGPIPE in our process.
//
// The way through: a thread's message loop (messages.cpp) waits on the
// thread's listeners and links and has the one with input served. A listener
// takes a connection (ddeml_server.cpp). A link's bytes are read, cut into
// frames by takeFrame (ddeml_link.cpp) and handed to its side: the server
// makes the application's callbacks and answers on the link; the client's
// exchange (ddeml_client.cpp) waits for the answer to its own frame.
// Instances and their errors are in ddeml_instance.cpp, string and data
// handles in ddeml_handles.cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/dde_frame.h"
#include "platform/posix/socket_folder.h"
#include "platform/win32.h"

namespace zen::posix::ddeml {

using dde::Decoded;
using dde::Frame;
using dde::FrameKind;

// How long DdeConnect waits for a server to take the connection and answer
// it. The server answers from its message loop, so this is also how long a
// server may leave its messages untaken before clients give up on it.
constexpr auto kHandshakeTime = std::chrono::seconds(5);

// Flags of the full headers that the declared subset leaves out.
constexpr UINT kAppOwned = 0x0001;  // HDATA_APPOWNED
constexpr DWORD kFailSelfConnections = 0x00001000;
constexpr DWORD kFailConnections = 0x00002000;
constexpr DWORD kFailPokes = 0x00010000;
constexpr DWORD kFailRequests = 0x00020000;
constexpr DWORD kSkipConnectConfirms = 0x00040000;
constexpr DWORD kSkipDisconnects = 0x00200000;

// ---------------------------------------------------------------------------
// The data model

struct Atom {
  std::string text;  // as first created; equal to others but for case
  long refs = 0;
};

struct DataObject {
  DWORD instance = 0;
  // One byte more than the data, always 0: a text without its NUL still ends
  // in our memory, and an empty object still has an address to hand out.
  std::vector<uint8_t> bytes;
  std::size_t size = 0;
  UINT format = 0;
  bool appOwned = false;
};

struct Instance {
  std::thread::id thread;
  PFNCALLBACK callback = nullptr;
  DWORD flags = 0;
  UINT lastError = DMLERR_NO_ERROR;
  std::map<uintptr_t, long> strings;  // string handles it created, and how often
};

// Listeners and links are the sockets a thread watches; each has a number
// (`id`) that a DDE input message names. Conversations' numbers are their
// HCONVs. All three are numbered from one counter, so a number names one
// object of one kind.

// A service we serve: its socket.
struct Listener {
  uintptr_t id = 0;
  DWORD instance = 0;
  uintptr_t serviceAtom = 0;  // holds a reference
  bool busy = false;          // being served further up the stack: not again
  ListeningSocket socket;
};

enum class Side { Server, Client };

// A connection between a client thread and a service. The client keeps one
// per service and carries all its conversations with that service over it,
// whichever of the thread's instances holds them: a further conversation
// costs one round trip, not a new connection and its checks. The connection
// ends with its last conversation.
struct Link {
  uintptr_t id = 0;
  Side side = Side::Server;
  int fd = -1;
  bool busy = false;         // being served further up the stack: not again
  std::vector<uint8_t> in;   // received, not yet a whole frame
  std::vector<uint8_t> out;  // frames the socket has not taken yet
  // The conversations carried, by their number on the link.
  std::map<uint32_t, uintptr_t> carried;
  // Client: the last number given; server: the highest connected.
  uint32_t lastNumber = 0;

  // Server: the instance whose service the client reached, and the service
  // (holds a reference).
  DWORD instance = 0;
  uintptr_t serviceAtom = 0;

  // Client only.
  std::thread::id thread;  // it belongs to the thread, not to an instance
  std::string address;     // the service's socket file, to find the link again
  bool dead = false;       // the server went away or broke the rules
  // The socket blocks (every other use says MSG_DONTWAIT), so an exchange
  // can wait in the read itself, bounded by the receive time-out last set
  // (in ms; 0: none yet).
  bool blocking = false;
  int receiveTimeoutMs = 0;
};

// A conversation, carried by a link of the same side.
struct Conversation {
  uintptr_t id = 0;  // the HCONV
  Side side = Side::Server;
  DWORD instance = 0;
  std::shared_ptr<Link> link;
  uint32_t number = 0;        // on the link
  uintptr_t serviceAtom = 0;  // holds a reference
  uintptr_t topicAtom = 0;    // holds a reference
  bool established = false;   // server: the Connect was accepted
  bool self = false;          // server: the client is the same instance
  bool dead = false;          // client: the server ended it or went away
  bool busy = false;          // client: a transaction waits for its answer
  uint32_t nextTransaction = 1;
};

struct DdemlState {
  std::mutex lock;
  std::map<DWORD, Instance> instances;
  std::map<uintptr_t, Atom> atoms;
  std::map<std::string, uintptr_t> atomsByFolded;
  std::map<uintptr_t, DataObject> data;
  std::map<uintptr_t, std::shared_ptr<Listener>> listeners;
  std::map<uintptr_t, std::shared_ptr<Link>> links;
  std::map<uintptr_t, std::shared_ptr<Conversation>> conversations;
  DWORD nextInstance = 1;
  uintptr_t nextAtom = 0xC000;
  // Data handles and the numbers of listeners, links and conversations: far
  // from the small numbers that callbacks return (TRUE, DDE_FACK, ...) and
  // from CBR_BLOCK.
  uintptr_t nextHandle = 0x10000;
};

// The state of every instance of the process, under its one lock. Functions
// named ...Locked expect the caller to hold it.
DdemlState& ddemlState();

using Guard = std::unique_lock<std::mutex>;

// A new number for a data handle, a listener, a link or a conversation.
inline uintptr_t newHandleLocked() {
  DdemlState& s = ddemlState();
  const uintptr_t id = s.nextHandle;
  s.nextHandle += 4;
  return id;
}

// Counts calls up the stack on this thread (callbacks, transactions).
struct DepthGuard {
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  int& depth_;
};

inline uintptr_t atomOf(HSZ hsz) { return reinterpret_cast<uintptr_t>(hsz); }
inline HSZ hszOf(uintptr_t atom) { return reinterpret_cast<HSZ>(atom); }
inline HCONV hconvOf(const Conversation& conv) { return reinterpret_cast<HCONV>(conv.id); }

// ---------------------------------------------------------------------------
// Instances, errors and callbacks (ddeml_instance.cpp)

Instance* findInstanceLocked(DWORD id);
// The instance if it belongs to the calling thread. Another thread's use is
// refused as DDEML refuses one object used by two instances.
Instance* ownInstanceLocked(DWORD id);
void failLocked(DWORD instance, UINT error);
// For a failure that names no instance (a null or unknown handle): every
// instance of the calling thread gets the error, so whichever the caller asks
// has it.
void failThreadLocked(UINT error);
DWORD instanceFlags(DWORD instance);
HDDEDATA invokeCallback(DWORD instance, UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2,
                        HDDEDATA data, ULONG_PTR data1, ULONG_PTR data2);
// Whether the calling thread is in a callback, where DDEML refuses a
// synchronous transaction.
bool inCallback();
// The process id, for telling a client that is the server's own instance.
pid_t ourPid();

// ---------------------------------------------------------------------------
// String and data handles (ddeml_handles.cpp)

uintptr_t addAtomLocked(const std::string& text);
void releaseAtomLocked(uintptr_t id);
const std::string* atomTextLocked(uintptr_t id);
uintptr_t newDataLocked(DWORD instance, const uint8_t* bytes, std::size_t size, UINT format,
                        bool appOwned);

// ---------------------------------------------------------------------------
// Listeners, links and conversations in the tables, and frames on links
// (ddeml_link.cpp)

// The folder of the services' sockets: this process's session's.
std::string serviceFolder();

void addLocked(const std::shared_ptr<Listener>& listener);
void addLocked(const std::shared_ptr<Link>& link);
void addLocked(const std::shared_ptr<Conversation>& conv);
bool registeredLocked(const Link& link);
bool registeredLocked(const Conversation& conv);
std::shared_ptr<Conversation> findConversationLocked(uintptr_t id);

// Take an object out of the tables and drop its string references (and a
// conversation out of its link's); a socket is closed by closeDetached,
// outside the lock.
void detachLocked(const Listener& listener);
void detachLocked(const Link& link);
void detachLocked(const Conversation& conv);
void closeDetached(Listener& listener);
void closeDetached(Link& link);

// The conversations a link carries, and the one it carries under `number`,
// if it has not ended.
std::vector<std::shared_ptr<Conversation>> carriedLocked(const Link& link);
std::shared_ptr<Conversation> carriedLocked(const Link& link, uint32_t number);

enum class ReadResult { Data, Nothing, End };
// One read of what the socket holds, or with `wait` of what comes first (a
// blocking socket's receive time-out bounds the wait).
ReadResult readSome(Link& link, bool wait = false);

// Takes the first whole frame off what the link has received. Incomplete:
// wait for more; Malformed: the peer broke the rules, and the link must end.
// What to do with a frame is the caller's: a server, a client between
// exchanges and a client's exchange each take other frames.
Decoded takeFrame(Link& link, Frame& frame);

// Sends what the socket takes now of a link's queued frames (`sent` bytes of
// them); false when the peer is gone or leaves too much unread.
bool flushOutput(Link& link, std::size_t& sent);
bool flushOutput(Link& link);
// Queues a frame on a link and sends what the socket takes; the rest goes
// out as the thread's loop (or its next exchange) finds the socket writable.
// False when the link is broken.
bool sendOnLink(Link& link, const Frame& frame);
Frame disconnectFrame(uint32_t number);

// Waits up to `ms` for input on the thread's services and serves it.
void serveOwnServices(int ms);

// ---------------------------------------------------------------------------
// The server's side (ddeml_server.cpp)

// Takes a waiting connection and serves its first frames.
void acceptClients(const std::shared_ptr<Listener>& listener);
void serveServerLink(const std::shared_ptr<Link>& link);
// A client's connection ends, and with it every conversation it carried.
void endServerLink(const std::shared_ptr<Link>& link);

// ---------------------------------------------------------------------------
// The client's side (ddeml_client.cpp)

// A client link outside an exchange.
void serveClientLink(const std::shared_ptr<Link>& link);
// After a client conversation left the tables: the server hears of its end,
// or the link closes with its last conversation.
void leaveClientConversation(const Conversation& conv);

}  // namespace zen::posix::ddeml
