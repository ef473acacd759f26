// DDEML links of the Linux stand-in: the tables of listeners, links and
// conversations, frames in and out of a link, and the thread's sockets as its
// message loop waits on them and serves them.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/ddeml_private.h"
#include "platform/posix/messages.h"
#include "platform/posix/prefix.h"

namespace zen::posix::ddeml {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A server keeps at most this much of answers a client does not read.
constexpr std::size_t kMaxPendingOutput = 4 * (dde::kHeaderSize + dde::kMaxPayload);

bool ownedByThisThreadLocked(DWORD instance) {
  const Instance* in = findInstanceLocked(instance);
  return in != nullptr && in->thread == std::this_thread::get_id();
}

bool ownedByThisThreadLocked(const Link& link) {
  if (link.side == Side::Client) return link.thread == std::this_thread::get_id();
  return ownedByThisThreadLocked(link.instance);
}

template <typename T>
std::shared_ptr<T> findLocked(const std::map<uintptr_t, std::shared_ptr<T>>& table, uintptr_t id) {
  auto it = table.find(id);
  return it == table.end() ? nullptr : it->second;
}

template <typename T>
bool registeredLocked(const std::map<uintptr_t, std::shared_ptr<T>>& table, const T& object) {
  auto it = table.find(object.id);
  return it != table.end() && it->second.get() == &object;
}

// Sends what the socket takes now of bytes[sent...]; false when the peer is
// gone.
bool sendSome(int fd, const std::vector<uint8_t>& bytes, std::size_t& sent) {
  while (sent < bytes.size()) {
    const ssize_t n =
        send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

}  // namespace

// Each user's session serves its services in a folder of its own,
// <prefix>/dde/<uid>/<session>: a client sees the services of its own session
// only, as conversations never cross sessions on a shared server, and the same
// service may be served once in every session. The user's folder keeps one
// user's services from another's, also where two share a session (a program
// run as another user): each is its owner's alone, and the prefix's dde
// folder, which every user may add a folder to, lists to nobody. Empty
// (nothing to serve or reach) if the session is unknown.
std::string serviceFolder() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(static_cast<DWORD>(ourPid()), &session)) return std::string();
  return zen::posix::prefixDir() + "/dde/" + std::to_string(geteuid()) + "/" +
         std::to_string(session);
}

// ---------------------------------------------------------------------------
// The tables

void addLocked(const std::shared_ptr<Listener>& listener) {
  listener->id = newHandleLocked();
  ddemlState().listeners[listener->id] = listener;
}

void addLocked(const std::shared_ptr<Link>& link) {
  link->id = newHandleLocked();
  ddemlState().links[link->id] = link;
}

void addLocked(const std::shared_ptr<Conversation>& conv) {
  conv->id = newHandleLocked();
  ddemlState().conversations[conv->id] = conv;
}

bool registeredLocked(const Link& link) { return registeredLocked(ddemlState().links, link); }

bool registeredLocked(const Conversation& conv) {
  return registeredLocked(ddemlState().conversations, conv);
}

std::shared_ptr<Conversation> findConversationLocked(uintptr_t id) {
  return findLocked(ddemlState().conversations, id);
}

void detachLocked(const Listener& listener) {
  ddemlState().listeners.erase(listener.id);
  if (listener.serviceAtom != 0) releaseAtomLocked(listener.serviceAtom);
}

void detachLocked(const Link& link) {
  ddemlState().links.erase(link.id);
  if (link.serviceAtom != 0) releaseAtomLocked(link.serviceAtom);
}

void detachLocked(const Conversation& conv) {
  ddemlState().conversations.erase(conv.id);
  if (conv.serviceAtom != 0) releaseAtomLocked(conv.serviceAtom);
  if (conv.topicAtom != 0) releaseAtomLocked(conv.topicAtom);
  if (conv.link != nullptr) {
    auto it = conv.link->carried.find(conv.number);
    if (it != conv.link->carried.end() && it->second == conv.id) conv.link->carried.erase(it);
  }
}

void closeDetached(Listener& listener) { stopListening(listener.socket); }

void closeDetached(Link& link) {
  if (link.fd >= 0) {
    close(link.fd);
    link.fd = -1;
  }
  link.in.clear();
  link.out.clear();
}

std::vector<std::shared_ptr<Conversation>> carriedLocked(const Link& link) {
  std::vector<std::shared_ptr<Conversation>> out;
  for (const auto& entry : link.carried)
    if (auto conv = findConversationLocked(entry.second)) out.push_back(conv);
  return out;
}

std::shared_ptr<Conversation> carriedLocked(const Link& link, uint32_t number) {
  auto it = link.carried.find(number);
  return it == link.carried.end() ? nullptr : findConversationLocked(it->second);
}

// ---------------------------------------------------------------------------
// Frames on a link

ReadResult readSome(Link& link, bool wait) {
  thread_local std::vector<uint8_t> chunk(kReadChunk);
  const ssize_t n = recv(link.fd, chunk.data(), chunk.size(), wait ? 0 : MSG_DONTWAIT);
  if (n > 0) {
    link.in.insert(link.in.end(), chunk.data(), chunk.data() + n);
    return ReadResult::Data;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return ReadResult::Nothing;
  return ReadResult::End;
}

Decoded takeFrame(Link& link, Frame& frame) {
  std::size_t used = 0;
  const Decoded d = dde::decodeFrame(link.in.data(), link.in.size(), frame, used);
  if (d == Decoded::Complete)
    link.in.erase(link.in.begin(), link.in.begin() + static_cast<std::ptrdiff_t>(used));
  return d;
}

bool flushOutput(Link& link, std::size_t& sent) {
  sent = 0;
  const bool ok = link.fd >= 0 && sendSome(link.fd, link.out, sent);
  link.out.erase(link.out.begin(), link.out.begin() + static_cast<std::ptrdiff_t>(sent));
  return ok && link.out.size() <= kMaxPendingOutput;
}

bool flushOutput(Link& link) {
  std::size_t sent = 0;
  return flushOutput(link, sent);
}

bool sendOnLink(Link& link, const Frame& frame) {
  const std::vector<uint8_t> bytes = dde::encodeFrame(frame);
  if (link.fd < 0 || bytes.empty()) return false;
  link.out.insert(link.out.end(), bytes.begin(), bytes.end());
  return flushOutput(link);
}

Frame disconnectFrame(uint32_t number) {
  Frame frame;
  frame.kind = FrameKind::Disconnect;
  frame.conversation = number;
  return frame;
}

void serveOwnServices(int ms) {
  const std::vector<WatchedSocket> watches = watchedSockets(true);
  std::vector<pollfd> fds;
  for (const WatchedSocket& w : watches) fds.push_back(pollfd{w.fd, w.events, 0});
  if (poll(fds.data(), fds.size(), ms) <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (fds[i].revents != 0) serveSocket(watches[i].id);
}

}  // namespace zen::posix::ddeml

// ---------------------------------------------------------------------------
// The thread's sockets, for its message loop

namespace zen::posix {

using namespace ddeml;

std::vector<WatchedSocket> watchedSockets(bool serversOnly) {
  std::vector<WatchedSocket> out;
  DdemlState& s = ddemlState();
  Guard g(s.lock);
  for (const auto& entry : s.listeners) {
    const Listener& listener = *entry.second;
    if (listener.socket.fd < 0 || listener.busy || !ownedByThisThreadLocked(listener.instance))
      continue;
    out.push_back(WatchedSocket{listener.id, listener.socket.fd, POLLIN});
  }
  const std::size_t listeners = out.size();
  for (const auto& entry : s.links) {
    const Link& link = *entry.second;
    if (link.fd < 0 || link.busy || !ownedByThisThreadLocked(link)) continue;
    if (serversOnly && link.side == Side::Client) continue;
    short events = POLLIN;
    if (!link.out.empty()) events |= POLLOUT;
    out.push_back(WatchedSocket{link.id, link.fd, events});
  }
  std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(listeners), out.end(),
                     [](const WatchedSocket& a, const WatchedSocket& b) { return a.id < b.id; });
  return out;
}

DWORD socketInstance(uintptr_t id) {
  DdemlState& s = ddemlState();
  Guard g(s.lock);
  if (auto listener = findLocked(s.listeners, id)) return listener->instance;
  if (auto link = findLocked(s.links, id)) return link->instance;
  return 0;
}

void serveSocket(uintptr_t id) {
  DdemlState& s = ddemlState();
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Link> link;
  {
    Guard g(s.lock);
    listener = findLocked(s.listeners, id);
    if (listener != nullptr) {
      if (!ownedByThisThreadLocked(listener->instance) || listener->busy || listener->socket.fd < 0)
        return;
      listener->busy = true;
    } else {
      link = findLocked(s.links, id);
      if (link == nullptr || !ownedByThisThreadLocked(*link) || link->busy || link->fd < 0) return;
      link->busy = true;
    }
  }
  if (listener != nullptr) {
    acceptClients(listener);
  } else if (link->side == Side::Server) {
    serveServerLink(link);
  } else {
    serveClientLink(link);
  }
  Guard g(s.lock);
  (listener != nullptr ? listener->busy : link->busy) = false;
}

}  // namespace zen::posix
