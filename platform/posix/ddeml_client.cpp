// The DDEML client's side of the Linux stand-in: DdeConnect,
// DdeClientTransaction and DdeDisconnect (which ends a conversation of either
// side), over the thread's links to the services.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix/ddeml_private.h"
#include "platform/posix/messages.h"

namespace zen::posix::ddeml {

namespace {

// A synchronous transaction up the stack on this thread: DDEML refuses
// another from within it.
thread_local int tTransactionDepth = 0;

// A conversation the server ended, or whose link broke: it stays, dead,
// until DdeDisconnect, and a client with a callback hears of it.
void clientConversationDied(const std::shared_ptr<Conversation>& conv) {
  if (conv->dead) return;
  conv->dead = true;
  bool registered = false;
  {
    Guard g(ddemlState().lock);
    registered = registeredLocked(*conv);
  }
  if (registered && (instanceFlags(conv->instance) & kSkipDisconnects) == 0)
    invokeCallback(conv->instance, XTYP_DISCONNECT, 0, hconvOf(*conv), nullptr, nullptr, nullptr, 0,
                   FALSE);
}

// The server went away or broke the rules: the link closes, and every
// conversation it carried dies.
void clientLinkDied(const std::shared_ptr<Link>& link) {
  std::vector<std::shared_ptr<Conversation>> carried;
  {
    Guard g(ddemlState().lock);
    carried = carriedLocked(*link);
    if (registeredLocked(*link)) detachLocked(*link);
  }
  link->dead = true;
  closeDetached(*link);
  for (auto& conv : carried) clientConversationDied(conv);
}

// A frame from the server that answers nothing we wait for: late answers to
// transactions and connections that timed out are passed over, a Disconnect
// ends its conversation. False for a frame no server sends.
bool takeUnwaitedFrame(const std::shared_ptr<Link>& link, const Frame& frame) {
  switch (frame.kind) {
    case FrameKind::ConnectAck:
    case FrameKind::Data:
    case FrameKind::Ack: return true;
    case FrameKind::Disconnect: {
      std::shared_ptr<Conversation> conv;
      {
        Guard g(ddemlState().lock);
        conv = carriedLocked(*link, frame.conversation);
      }
      if (conv != nullptr) clientConversationDied(conv);
      return true;
    }
    default: return false;
  }
}

// Bounds the next blocking read on the link to `ms` at most, so that it
// cannot outlast the caller's deadline. A time-out set before is kept when it
// is no longer than `ms`: a read it ends early only means another round of
// the caller's loop. As one DdeClient's transactions all have the same
// time-out, it is usually set once per link.
bool receiveTimeout(Link& link, int ms) {
  if (link.receiveTimeoutMs > 0 && link.receiveTimeoutMs <= ms) return true;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (setsockopt(link.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  link.receiveTimeoutMs = ms;
  return true;
}

enum class Outcome {
  Answer,
  TimedOut,
  TimedOutSending,  // part of the frame is still unsent
  Died,             // the conversation or its link ended
  Gone,             // the link was closed under us
};

// Sends a frame of conversation `number` on a client link and waits for its
// answer: the ConnectAck (connecting) or the frame of the same transaction.
// Whatever else arrives meanwhile is taken as the loop would take it. Serves
// the thread's own services while it waits. A link that breaks has died when
// this returns.
Outcome exchange(const std::shared_ptr<Link>& link, const std::vector<uint8_t>& bytes,
                 uint32_t number, bool connecting, uint32_t transaction, Clock::time_point deadline,
                 Frame& answer) {
  {
    Guard g(ddemlState().lock);
    link->busy = true;
  }
  struct Unbusy {
    Link& link;
    ~Unbusy() {
      Guard g(ddemlState().lock);
      link.busy = false;
    }
  } unbusy{*link};

  // Frames queued before ours go first; ours is out when `unsent` is 0.
  link->out.insert(link->out.end(), bytes.begin(), bytes.end());
  std::size_t unsent = link->out.size();
  for (;;) {
    if (link->fd < 0) return link->dead ? Outcome::Died : Outcome::Gone;
    std::size_t sent = 0;
    const bool flushed = flushOutput(*link, sent);
    unsent -= sent < unsent ? sent : unsent;
    if (!flushed) {
      clientLinkDied(link);
      return Outcome::Died;
    }
    while (link->fd >= 0) {
      Frame frame;
      const Decoded d = takeFrame(*link, frame);
      if (d == Decoded::Incomplete) break;
      if (d == Decoded::Malformed) {
        clientLinkDied(link);
        return Outcome::Died;
      }
      const bool ours = frame.conversation == number;
      const bool answers =
          ours && (connecting ? frame.kind == FrameKind::ConnectAck
                              : (frame.kind == FrameKind::Data || frame.kind == FrameKind::Ack) &&
                                    frame.transaction == transaction);
      if (answers) {
        // An answer to what the server cannot have read yet is no answer.
        if (unsent > 0) {
          clientLinkDied(link);
          return Outcome::Died;
        }
        answer = std::move(frame);
        return Outcome::Answer;
      }
      if (ours && !connecting && frame.kind == FrameKind::Disconnect) return Outcome::Died;
      if (!takeUnwaitedFrame(link, frame)) {
        clientLinkDied(link);
        return Outcome::Died;
      }
    }
    if (link->fd < 0) continue;
    const int wait = remainingMs(deadline);
    if (wait == 0) return unsent > 0 ? Outcome::TimedOutSending : Outcome::TimedOut;

    const std::vector<WatchedSocket> watches = watchedSockets(true);
    if (watches.empty() && link->out.empty() && link->blocking && receiveTimeout(*link, wait)) {
      // Only the answer can end this wait: read it at once, without a poll
      // before (the usual client's exchange costs one call less).
      if (readSome(*link, true) == ReadResult::End) {
        clientLinkDied(link);
        return Outcome::Died;
      }
      continue;
    }
    std::vector<pollfd> fds;
    fds.push_back(
        pollfd{link->fd, static_cast<short>(POLLIN | (link->out.empty() ? 0 : POLLOUT)), 0});
    for (const WatchedSocket& w : watches) fds.push_back(pollfd{w.fd, w.events, 0});
    const int n = poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno != EINTR) {
      clientLinkDied(link);
      return Outcome::Died;
    }
    if (n <= 0) continue;

    // Sending goes on at the top of the loop. What arrived before the end
    // was decoded on the way round already (an answer followed by the
    // server's exit is still an answer).
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        readSome(*link) == ReadResult::End) {
      clientLinkDied(link);
      return Outcome::Died;
    }
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents != 0) serveSocket(watches[i - 1].id);
  }
}

// The thread's open link to the service's socket file, if it has one that is
// free to carry another conversation.
std::shared_ptr<Link> reusableLinkLocked(const std::string& address) {
  const auto thread = std::this_thread::get_id();
  for (auto& entry : ddemlState().links) {
    const std::shared_ptr<Link>& link = entry.second;
    if (link->side == Side::Client && link->thread == thread && link->fd >= 0 && !link->busy &&
        !link->dead && link->address == address)
      return link;
  }
  return nullptr;
}

std::shared_ptr<Link> openClientLink(const std::string& fileName, const std::string& address,
                                     Clock::time_point deadline) {
  // Behind a full backlog may be our own service: serve it while we wait.
  const int fd = connectInFolder(serviceFolder(), fileName, deadline, serveOwnServices);
  if (fd < 0) return nullptr;
  auto link = std::make_shared<Link>();
  link->side = Side::Client;
  link->thread = std::this_thread::get_id();
  link->fd = fd;
  link->address = address;
  // Connected without blocking (a full backlog must not hold us); from now
  // on an exchange may wait in the read itself.
  link->blocking = fcntl(fd, F_SETFL, 0) == 0;
  Guard g(ddemlState().lock);
  addLocked(link);
  return link;
}

}  // namespace

void serveClientLink(const std::shared_ptr<Link>& link) {
  if (!link->out.empty() && !flushOutput(*link)) {
    clientLinkDied(link);
    return;
  }
  const ReadResult read = readSome(*link);
  while (link->fd >= 0) {
    Frame frame;
    const Decoded d = takeFrame(*link, frame);
    if (d == Decoded::Incomplete) break;
    if (d == Decoded::Malformed || !takeUnwaitedFrame(link, frame)) {
      clientLinkDied(link);
      return;
    }
  }
  if (read == ReadResult::End) clientLinkDied(link);
}

void leaveClientConversation(const Conversation& conv) {
  const std::shared_ptr<Link>& link = conv.link;
  if (link == nullptr || link->fd < 0) return;
  bool last = false;
  {
    Guard g(ddemlState().lock);
    last = link->carried.empty() && registeredLocked(*link);
    if (last) detachLocked(*link);
  }
  if (last) {
    closeDetached(*link);
  } else if (!conv.dead && !sendOnLink(*link, disconnectFrame(conv.number))) {
    clientLinkDied(link);
  }
}

}  // namespace zen::posix::ddeml

using namespace zen::posix::ddeml;
using zen::posix::Clock;

HCONV WINAPI DdeConnect(DWORD idInst, HSZ hszService, HSZ hszTopic, PCONVCONTEXT) {
  Frame request;
  request.kind = FrameKind::Connect;
  request.pid = static_cast<uint32_t>(ourPid());
  request.instance = idInst;
  {
    Guard g(ddemlState().lock);
    Instance* in = ownInstanceLocked(idInst);
    if (in == nullptr) return nullptr;
    const std::string* service = atomTextLocked(atomOf(hszService));
    const std::string* topic = hszTopic != nullptr ? atomTextLocked(atomOf(hszTopic)) : nullptr;
    // Asking any server for the service (a null service) is not supported:
    // there is one socket per service, and it must be named.
    if (service == nullptr || (hszTopic != nullptr && topic == nullptr)) {
      in->lastError = DMLERR_INVALIDPARAMETER;
      return nullptr;
    }
    request.service = *service;
    if (topic != nullptr) request.topic = *topic;
  }
  request.conversation = 1;  // its number on the link, given below
  if (!zen::posix::dde::frameIsValid(request)) {
    Guard g(ddemlState().lock);
    failLocked(idInst, DMLERR_INVALIDPARAMETER);
    return nullptr;
  }
  const std::string fileName = zen::posix::socketFileName(request.service);
  const std::string address = serviceFolder() + "/" + fileName;
  const auto deadline = Clock::now() + kHandshakeTime;
  std::shared_ptr<Link> link;
  {
    Guard g(ddemlState().lock);
    link = reusableLinkLocked(address);
  }
  // A link kept from before may have lost its server since: then one new
  // connection is tried.
  bool fresh = link == nullptr;
  bool accepted = false;
  for (;;) {
    if (link == nullptr) link = openClientLink(fileName, address, deadline);
    if (link == nullptr) break;
    {
      Guard g(ddemlState().lock);
      if (++link->lastNumber == 0) link->lastNumber = 1;
      request.conversation = link->lastNumber;
    }
    Frame answer;
    const Outcome outcome = exchange(link, zen::posix::dde::encodeFrame(request),
                                     request.conversation, true, 0, deadline, answer);
    if (outcome == Outcome::Answer) {
      accepted = answer.status == 1;
    } else if (outcome == Outcome::TimedOut) {
      // Should the server accept after all, it ends the conversation at once.
      if (!sendOnLink(*link, disconnectFrame(request.conversation))) clientLinkDied(link);
    } else if (outcome == Outcome::TimedOutSending) {
      clientLinkDied(link);
    } else if (!fresh && outcome == Outcome::Died) {
      link = nullptr;
      fresh = true;
      continue;
    }
    break;
  }
  Guard g(ddemlState().lock);
  if (accepted && findInstanceLocked(idInst) != nullptr && link->fd >= 0) {
    auto conv = std::make_shared<Conversation>();
    conv->side = Side::Client;
    conv->instance = idInst;
    conv->link = link;
    conv->number = request.conversation;
    conv->serviceAtom = addAtomLocked(request.service);
    if (!request.topic.empty()) conv->topicAtom = addAtomLocked(request.topic);
    addLocked(conv);
    link->carried[conv->number] = conv->id;
    return hconvOf(*conv);
  }
  failLocked(idInst, DMLERR_NO_CONV_ESTABLISHED);
  // A link made for this conversation alone closes again. (A refusal that
  // the server's instance could not answer leaves nothing on it either.)
  if (link != nullptr && link->carried.empty() && registeredLocked(*link)) {
    detachLocked(*link);
    g.unlock();
    closeDetached(*link);
  }
  return nullptr;
}

BOOL WINAPI DdeDisconnect(HCONV hConv) {
  std::shared_ptr<Conversation> conv;
  {
    Guard g(ddemlState().lock);
    conv = findConversationLocked(reinterpret_cast<uintptr_t>(hConv));
    if (conv == nullptr) {
      failThreadLocked(DMLERR_INVALIDPARAMETER);
      return FALSE;
    }
    if (!ownInstanceLocked(conv->instance)) return FALSE;
    detachLocked(*conv);
  }
  // The partner hears of the end; we make no callback of our own.
  if (conv->side == Side::Client) {
    leaveClientConversation(*conv);
  } else if (conv->link->fd >= 0 && !sendOnLink(*conv->link, disconnectFrame(conv->number))) {
    endServerLink(conv->link);
  }
  return TRUE;
}

// The conversation's state as its own instance sees it: connected until the
// partner ends it or goes away, then terminated until DdeDisconnect forgets
// it. Asynchronous transactions are not kept, so only QID_SYNC is known.
UINT WINAPI DdeQueryConvInfo(HCONV hConv, DWORD idTransaction, PCONVINFO pConvInfo) {
  Guard g(ddemlState().lock);
  const std::shared_ptr<Conversation> conv =
      findConversationLocked(reinterpret_cast<uintptr_t>(hConv));
  if (conv == nullptr || pConvInfo == nullptr) {
    failThreadLocked(DMLERR_INVALIDPARAMETER);
    return 0;
  }
  Instance* in = ownInstanceLocked(conv->instance);
  if (in == nullptr) return 0;
  if (idTransaction != QID_SYNC) {
    in->lastError = DMLERR_UNFOUND_QUEUE_ID;
    return 0;
  }
  if (pConvInfo->cb < sizeof(DWORD)) {
    in->lastError = DMLERR_INVALIDPARAMETER;
    return 0;
  }
  CONVINFO info{};
  const bool connected = !conv->dead && (conv->side == Side::Client || conv->established);
  info.cb = sizeof info;
  info.hszSvcPartner = hszOf(conv->serviceAtom);
  info.hszServiceReq = hszOf(conv->serviceAtom);
  info.hszTopic = hszOf(conv->topicAtom);
  info.wStatus = (connected ? ST_CONNECTED : ST_TERMINATED) | ST_ISLOCAL |
                 (conv->side == Side::Client ? ST_CLIENT : 0) | (conv->self ? ST_ISSELF : 0);
  info.wConvst = connected ? XST_CONNECTED : XST_NULL;
  info.wLastError = in->lastError;
  const UINT size = static_cast<UINT>(std::min<size_t>(pConvInfo->cb, sizeof info));
  std::memcpy(pConvInfo, &info, size);
  pConvInfo->cb = size;
  return size;
}

HDDEDATA WINAPI DdeClientTransaction(LPBYTE pData, DWORD cbData, HCONV hConv, HSZ hszItem,
                                     UINT wFmt, UINT wType, DWORD dwTimeout, LPDWORD pdwResult) {
  if (pdwResult != nullptr) *pdwResult = 0;
  std::shared_ptr<Conversation> conv;
  Frame request;
  DWORD instance = 0;
  {
    DdemlState& s = ddemlState();
    Guard g(s.lock);
    conv = findConversationLocked(reinterpret_cast<uintptr_t>(hConv));
    if (conv == nullptr || conv->side != Side::Client) {
      failThreadLocked(DMLERR_INVALIDPARAMETER);
      return nullptr;
    }
    instance = conv->instance;
    Instance* in = ownInstanceLocked(instance);
    if (in == nullptr) return nullptr;
    if (inCallback() || tTransactionDepth > 0) {
      in->lastError = DMLERR_REENTRANCY;
      return nullptr;
    }
    const std::string* item = atomTextLocked(atomOf(hszItem));
    // Synchronous requests and pokes only.
    if ((wType != XTYP_REQUEST && wType != XTYP_POKE) || dwTimeout == TIMEOUT_ASYNC ||
        item == nullptr || wFmt == 0 || wFmt > 0xFFFF) {
      in->lastError = DMLERR_INVALIDPARAMETER;
      return nullptr;
    }
    request.kind = wType == XTYP_REQUEST ? FrameKind::Request : FrameKind::Poke;
    request.status = static_cast<uint16_t>(wFmt);
    request.item = *item;
    if (wType == XTYP_POKE) {
      if (cbData == 0xFFFFFFFF) {
        // pData is a data handle, which the transaction uses up unless the
        // application owns it.
        auto it = s.data.find(reinterpret_cast<uintptr_t>(pData));
        if (it == s.data.end()) {
          in->lastError = DMLERR_INVALIDPARAMETER;
          return nullptr;
        }
        request.data.assign(
            it->second.bytes.begin(),
            it->second.bytes.begin() + static_cast<std::ptrdiff_t>(it->second.size));
        if (!it->second.appOwned) s.data.erase(it);
      } else if (cbData > 0) {
        if (pData == nullptr || cbData > zen::posix::dde::kMaxPayload) {
          in->lastError = DMLERR_INVALIDPARAMETER;
          return nullptr;
        }
        request.data.assign(pData, pData + cbData);
      }
    }
    if (conv->dead) {
      in->lastError = DMLERR_SERVER_DIED;
      return nullptr;
    }
    if (conv->busy || conv->link->busy) {
      in->lastError = DMLERR_REENTRANCY;
      return nullptr;
    }
    request.conversation = conv->number;
    request.transaction = conv->nextTransaction++;
    if (conv->nextTransaction == 0) conv->nextTransaction = 1;
    conv->busy = true;
  }
  const std::vector<uint8_t> bytes = zen::posix::dde::encodeFrame(request);
  Frame answer;
  Outcome outcome = Outcome::Died;
  if (bytes.empty()) {
    outcome = Outcome::Gone;  // too large for one frame
  } else {
    DepthGuard depth(tTransactionDepth);
    outcome = exchange(conv->link, bytes, conv->number, false, request.transaction,
                       Clock::now() + std::chrono::milliseconds(dwTimeout), answer);
  }
  {
    Guard g(ddemlState().lock);
    conv->busy = false;
  }
  const bool isRequest = wType == XTYP_REQUEST;
  UINT error = DMLERR_NO_ERROR;
  HDDEDATA result = nullptr;
  switch (outcome) {
    case Outcome::Answer:
      if (isRequest && answer.kind == FrameKind::Data) {
        Guard g(ddemlState().lock);
        result = reinterpret_cast<HDDEDATA>(
            newDataLocked(instance, answer.data.data(), answer.data.size(), answer.status, false));
        if (pdwResult != nullptr) *pdwResult = DDE_FACK;
      } else if (answer.kind == FrameKind::Ack) {
        if (pdwResult != nullptr) *pdwResult = answer.status;
        if (!isRequest && answer.status == DDE_FACK) {
          result = reinterpret_cast<HDDEDATA>(TRUE);
        } else {
          error = answer.status == DDE_FBUSY ? DMLERR_BUSY : DMLERR_NOTPROCESSED;
        }
      } else {
        error = DMLERR_SERVER_DIED;  // data for a poke: the server is not sane
        clientLinkDied(conv->link);
      }
      break;
    case Outcome::TimedOutSending:
      // Part of a frame went out; the rest of the stream would be read as
      // its continuation. The link cannot go on.
      clientLinkDied(conv->link);
      [[fallthrough]];
    case Outcome::TimedOut:
      error = isRequest ? DMLERR_DATAACKTIMEOUT : DMLERR_POKEACKTIMEOUT;
      break;
    case Outcome::Died:
      error = DMLERR_SERVER_DIED;
      clientConversationDied(conv);
      break;
    case Outcome::Gone: error = DMLERR_INVALIDPARAMETER; break;
  }
  if (error != DMLERR_NO_ERROR) {
    Guard g(ddemlState().lock);
    failLocked(instance, error);
  }
  return result;
}
