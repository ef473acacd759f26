// The DDEML server's side of the Linux stand-in: DdeNameService, and serving
// the clients' connections, conversations and transactions.
#include <unistd.h>

#include "platform/posix/codepage.h"
#include "platform/posix/ddeml_private.h"

namespace zen::posix::ddeml {

namespace {

// A server's application hears of an established conversation's end.
void notifyServerEnded(const Conversation& conv) {
  if (conv.established && (instanceFlags(conv.instance) & kSkipDisconnects) == 0)
    invokeCallback(conv.instance, XTYP_DISCONNECT, 0, hconvOf(conv), nullptr, nullptr, nullptr, 0,
                   conv.self ? TRUE : FALSE);
}

// The client ended a conversation.
void endServerConversation(const std::shared_ptr<Conversation>& conv) {
  {
    Guard g(ddemlState().lock);
    if (!registeredLocked(*conv)) return;
    detachLocked(*conv);
  }
  notifyServerEnded(*conv);
}

bool linkOpen(const Link& link) {
  Guard g(ddemlState().lock);
  return link.fd >= 0 && registeredLocked(link);
}

bool stillOpen(const Conversation& conv) {
  Guard g(ddemlState().lock);
  return registeredLocked(conv) && conv.link->fd >= 0 && registeredLocked(*conv.link);
}

// A client asks for a conversation on our service.
void serveConnect(const std::shared_ptr<Link>& link, const Frame& frame) {
  uintptr_t topic = 0;
  std::string service;
  bool serviceMatches = false;
  DWORD flags = 0;
  {
    Guard g(ddemlState().lock);
    link->lastNumber = frame.conversation;
    if (const std::string* ours = atomTextLocked(link->serviceAtom)) {
      service = *ours;
      serviceMatches = cp1252LowerCase(service) == cp1252LowerCase(frame.service);
    }
    if (!frame.topic.empty()) topic = addAtomLocked(frame.topic);
    if (const Instance* in = findInstanceLocked(link->instance)) flags = in->flags;
  }
  auto conv = std::make_shared<Conversation>();
  conv->side = Side::Server;
  conv->instance = link->instance;
  conv->link = link;
  conv->number = frame.conversation;
  conv->self = frame.pid == static_cast<uint32_t>(ourPid()) && frame.instance == link->instance;
  bool accept = serviceMatches && (flags & kFailConnections) == 0 &&
                !(conv->self && (flags & kFailSelfConnections) != 0);
  if (accept) {
    CONVCONTEXT context{};
    context.cb = sizeof context;
    context.iCodePage = CP_WINANSI;
    accept =
        invokeCallback(link->instance, XTYP_CONNECT, 0, nullptr, hszOf(topic),
                       hszOf(link->serviceAtom), nullptr, reinterpret_cast<ULONG_PTR>(&context),
                       conv->self ? TRUE : FALSE) != nullptr;
  }
  {
    Guard g(ddemlState().lock);
    if (accept && link->fd >= 0 && registeredLocked(*link) &&
        findInstanceLocked(link->instance) != nullptr) {
      conv->serviceAtom = addAtomLocked(service);
      conv->topicAtom = topic;
      conv->established = true;
      addLocked(conv);
      link->carried[conv->number] = conv->id;
    } else {
      accept = false;
      if (topic != 0) releaseAtomLocked(topic);
    }
  }
  if (!linkOpen(*link)) return;
  // A refusal ends that conversation only; the link goes on for others.
  Frame answer;
  answer.kind = FrameKind::ConnectAck;
  answer.status = accept ? 1 : 0;
  answer.conversation = frame.conversation;
  answer.transaction = frame.transaction;
  if (!sendOnLink(*link, answer)) {
    endServerLink(link);
    return;
  }
  if (accept && (flags & kSkipConnectConfirms) == 0)
    invokeCallback(conv->instance, XTYP_CONNECT_CONFIRM, 0, hconvOf(*conv), hszOf(conv->topicAtom),
                   hszOf(conv->serviceAtom), nullptr, 0, conv->self ? TRUE : FALSE);
}

void serveTransaction(const std::shared_ptr<Conversation>& conv, const Frame& frame) {
  const bool request = frame.kind == FrameKind::Request;
  uintptr_t item = 0;
  uintptr_t poked = 0;
  DWORD flags = 0;
  {
    Guard g(ddemlState().lock);
    item = addAtomLocked(frame.item);
    if (!request)
      poked =
          newDataLocked(conv->instance, frame.data.data(), frame.data.size(), frame.status, false);
    if (const Instance* in = findInstanceLocked(conv->instance)) flags = in->flags;
  }
  const bool refused = (flags & (request ? kFailRequests : kFailPokes)) != 0;
  HDDEDATA result = nullptr;
  if (!refused)
    result = invokeCallback(conv->instance, request ? XTYP_REQUEST : XTYP_POKE, frame.status,
                            hconvOf(*conv), hszOf(conv->topicAtom), hszOf(item),
                            reinterpret_cast<HDDEDATA>(poked), 0, 0);

  Frame answer;
  answer.conversation = conv->number;
  answer.transaction = frame.transaction;
  answer.kind = FrameKind::Ack;
  {
    DdemlState& s = ddemlState();
    Guard g(s.lock);
    releaseAtomLocked(item);
    // The poked data was the callback's to read during the call only.
    if (poked != 0) s.data.erase(poked);
    if (request && result != CBR_BLOCK && result != nullptr) {
      // The system sends the data and frees the handle (unless the
      // application owns it); too large a handle is a refusal.
      auto it = s.data.find(reinterpret_cast<uintptr_t>(result));
      if (it != s.data.end()) {
        if (it->second.size <= dde::kMaxPayload) {
          answer.kind = FrameKind::Data;
          answer.status =
              static_cast<uint16_t>(it->second.format != 0 ? it->second.format : frame.status);
          answer.data.assign(
              it->second.bytes.begin(),
              it->second.bytes.begin() + static_cast<std::ptrdiff_t>(it->second.size));
        }
        if (!it->second.appOwned) s.data.erase(it);
      }
    } else if (!request) {
      const uintptr_t ack = reinterpret_cast<uintptr_t>(result);
      answer.status = (ack & DDE_FACK) != 0 ? DDE_FACK : (ack & DDE_FBUSY) != 0 ? DDE_FBUSY : 0;
    }
  }
  // CBR_BLOCK: the transaction is left unanswered; the client's time-out
  // ends it. Later transactions of the conversation are served as usual.
  if (result == CBR_BLOCK || !stillOpen(*conv)) return;
  if (!sendOnLink(*conv->link, answer)) endServerLink(conv->link);
}

// One frame from a client. Conversation numbers only grow: a Connect must
// bring a new one, and other frames an old one. A frame for a conversation
// that has ended since (we ended it, or refused it) is passed over: the
// client hears of the end on its own. Any other frame breaks the rules and
// ends the link.
void serveLinkFrame(const std::shared_ptr<Link>& link, const Frame& frame) {
  std::shared_ptr<Conversation> conv;
  bool known = false;
  {
    Guard g(ddemlState().lock);
    conv = carriedLocked(*link, frame.conversation);
    known = frame.conversation <= link->lastNumber;
  }
  switch (frame.kind) {
    case FrameKind::Connect:
      if (known) break;
      serveConnect(link, frame);
      return;
    case FrameKind::Request:
    case FrameKind::Poke:
      if (!known) break;
      if (conv != nullptr) serveTransaction(conv, frame);
      return;
    case FrameKind::Disconnect:
      if (!known) break;
      if (conv != nullptr) endServerConversation(conv);
      return;
    default: break;
  }
  endServerLink(link);
}

}  // namespace

void endServerLink(const std::shared_ptr<Link>& link) {
  std::vector<std::shared_ptr<Conversation>> ended;
  {
    Guard g(ddemlState().lock);
    if (!registeredLocked(*link)) return;
    ended = carriedLocked(*link);
    for (auto& conv : ended) detachLocked(*conv);
    detachLocked(*link);
  }
  closeDetached(*link);
  for (auto& conv : ended) notifyServerEnded(*conv);
}

void serveServerLink(const std::shared_ptr<Link>& link) {
  if (!link->out.empty() && !flushOutput(*link)) {
    endServerLink(link);
    return;
  }
  const ReadResult read = readSome(*link);
  // The frames that are complete; whatever follows a malformed one is lost
  // with the connection.
  while (linkOpen(*link)) {
    Frame frame;
    const Decoded d = takeFrame(*link, frame);
    if (d == Decoded::Incomplete) break;
    if (d == Decoded::Malformed) {
      endServerLink(link);
      return;
    }
    serveLinkFrame(link, frame);
  }
  if (read == ReadResult::End) endServerLink(link);
}

// Other waiting connections keep the listener readable for the loop's next
// round; the client sends its Connect at once, so the link is served here.
void acceptClients(const std::shared_ptr<Listener>& listener) {
  const int fd = acceptFromFolder(listener->socket);
  if (fd < 0) return;
  auto link = std::make_shared<Link>();
  link->side = Side::Server;
  link->instance = listener->instance;
  link->fd = fd;
  Guard g(ddemlState().lock);
  const std::string* service = atomTextLocked(listener->serviceAtom);
  if (service == nullptr) {
    close(fd);
    return;
  }
  link->serviceAtom = addAtomLocked(*service);
  addLocked(link);
  link->busy = true;  // being served here, as serveSocket marks it
  g.unlock();
  serveServerLink(link);
  g.lock();
  link->busy = false;
}

}  // namespace zen::posix::ddeml

using namespace zen::posix::ddeml;

HDDEDATA WINAPI DdeNameService(DWORD idInst, HSZ hsz1, HSZ, UINT afCmd) {
  DdemlState& s = ddemlState();
  std::string service;
  {
    Guard g(s.lock);
    Instance* in = ownInstanceLocked(idInst);
    if (in == nullptr) return nullptr;
    if ((in->flags & APPCMD_CLIENTONLY) != 0) {
      in->lastError = DMLERR_DLL_USAGE;
      return nullptr;
    }
    if ((afCmd & DNS_UNREGISTER) != 0) {
      std::vector<std::shared_ptr<Listener>> closing;
      for (auto& entry : s.listeners)
        if (entry.second->instance == idInst &&
            (hsz1 == nullptr || entry.second->serviceAtom == atomOf(hsz1)))
          closing.push_back(entry.second);
      if (closing.empty()) {
        in->lastError = DMLERR_INVALIDPARAMETER;
        return nullptr;
      }
      for (auto& listener : closing) detachLocked(*listener);
      g.unlock();
      // Conversations begun on the service go on, as in DDEML.
      for (auto& listener : closing) closeDetached(*listener);
      return reinterpret_cast<HDDEDATA>(TRUE);
    }
    if ((afCmd & DNS_REGISTER) == 0) return reinterpret_cast<HDDEDATA>(TRUE);  // filter flags
    const std::string* text = hsz1 != nullptr ? atomTextLocked(atomOf(hsz1)) : nullptr;
    if (text == nullptr) {
      in->lastError = DMLERR_INVALIDPARAMETER;
      return nullptr;
    }
    for (auto& entry : s.listeners)
      if (entry.second->instance == idInst && entry.second->serviceAtom == atomOf(hsz1))
        return reinterpret_cast<HDDEDATA>(TRUE);  // registered already
    service = *text;
  }
  auto listener = std::make_shared<Listener>();
  listener->instance = idInst;
  const zen::posix::ListenResult listening = zen::posix::listenInFolder(
      serviceFolder(), zen::posix::socketFileName(service), listener->socket);
  Guard g(s.lock);
  if (listening != zen::posix::ListenResult::Listening || findInstanceLocked(idInst) == nullptr) {
    // Taken: another server has this service.
    failLocked(idInst,
               listening == zen::posix::ListenResult::Taken ? DMLERR_DLL_USAGE : DMLERR_SYS_ERROR);
    g.unlock();
    closeDetached(*listener);
    return nullptr;
  }
  listener->serviceAtom = addAtomLocked(service);
  addLocked(listener);
  return reinterpret_cast<HDDEDATA>(TRUE);
}
