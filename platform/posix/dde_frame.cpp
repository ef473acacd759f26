// The DDE frames of the Linux stand-in, bytes in and frame out: encoding, decoding and their
// checks.
#include "platform/posix/dde_frame.h"

#include <cstring>

namespace zen::posix::dde {

namespace {

// The last byte is the number 2, not the character '2'. decodeFrame compares these bytes before
// anything else, so two sides that differ in any of them refuse each other's frames.
constexpr uint8_t kMagic[4] = {'Z', 'D', 'E', 2};

// Shifting puts the low byte first whatever the host's byte order: 0x1234 goes out as 34 12.
void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putName(std::vector<uint8_t>& out, const std::string& name) {
  // The cast keeps only the low eight bits, so a 256-byte name would get length 0. encodeFrame
  // runs frameIsValid first, which caps names at kMaxName.
  out.push_back(static_cast<uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t getU32(const uint8_t* p) {
  // Each byte is widened before its shift: a plain uint8_t would be promoted to signed int, where
  // a top byte of 0x80 or more does not fit after << 24.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The range test needs the FrameKind values to stay contiguous from Connect to Disconnect.
bool knownKind(uint16_t kind) {
  return kind >= static_cast<uint16_t>(FrameKind::Connect) &&
         kind <= static_cast<uint16_t>(FrameKind::Disconnect);
}

bool nameOk(const std::string& name, bool mayBeEmpty) {
  if (name.size() > kMaxName || (name.empty() && !mayBeEmpty)) return false;
  return name.find('\0') == std::string::npos;
}

// Reads the payload front to back; every read is checked against its end.
class Reader {
 public:
  Reader(const uint8_t* p, std::size_t n) : p_(p), left_(n) {}
  bool u32(uint32_t& v) {
    if (left_ < 4) return false;
    v = getU32(p_);
    skip(4);
    return true;
  }
  bool name(std::string& out) {
    if (left_ < 1) return false;
    const std::size_t n = *p_;
    // left_ is at least 1 here, so the subtraction cannot wrap. With 5 bytes left and a length
    // byte of 5, only 4 can follow, and the read fails with nothing consumed.
    if (left_ - 1 < n) return false;
    out.assign(reinterpret_cast<const char*>(p_ + 1), n);
    skip(1 + n);
    return true;
  }
  void rest(std::vector<uint8_t>& out) {
    out.assign(p_, p_ + left_);
    skip(left_);
  }
  bool done() const { return left_ == 0; }

 private:
  void skip(std::size_t n) {
    p_ += n;
    left_ -= n;
  }
  const uint8_t* p_;
  std::size_t left_;
};

}  // namespace

bool frameIsValid(const Frame& f) {
  // Mirrors the payload encodeFrame writes; kinds without one leave it 0.
  std::size_t payload = 0;
  switch (f.kind) {
    case FrameKind::Connect:
      if (!nameOk(f.service, false) || !nameOk(f.topic, true)) return false;
      // Two u32 numbers, then each name behind its length byte: service "ab" with an empty topic
      // makes 8 + 1 + 2 + 1 + 0 = 12.
      payload = 8 + 1 + f.service.size() + 1 + f.topic.size();
      break;
    case FrameKind::ConnectAck:
      if (f.status > 1) return false;
      break;
    case FrameKind::Request:
      if (f.status == 0 || !nameOk(f.item, false)) return false;
      payload = 1 + f.item.size();
      break;
    case FrameKind::Poke:
      if (f.status == 0 || !nameOk(f.item, false)) return false;
      payload = 1 + f.item.size() + f.data.size();
      break;
    case FrameKind::Data:
      if (f.status == 0) return false;
      payload = f.data.size();
      break;
    case FrameKind::Ack:
      // Only the top two bits may be set: 0x8000 passes, 0x8001 does not.
      if ((f.status & ~0xC000u) != 0) return false;
      break;
    case FrameKind::Disconnect:
      if (f.status != 0) return false;
      break;
    default: return false;
  }
  if (f.conversation == 0) return false;
  // Fields a kind does not carry must be empty, so that a frame has one
  // encoding and decoding it gives the same frame back.
  const bool connect = f.kind == FrameKind::Connect;
  const bool named = f.kind == FrameKind::Request || f.kind == FrameKind::Poke;
  const bool carries = f.kind == FrameKind::Poke || f.kind == FrameKind::Data;
  if (!connect && (f.pid != 0 || f.instance != 0 || !f.service.empty() || !f.topic.empty()))
    return false;
  if (!named && !f.item.empty()) return false;
  if (!carries && !f.data.empty()) return false;
  // Names share the ceiling with the data: a Poke with a 5-byte item has room for kMaxPayload - 6
  // bytes of data.
  return payload <= kMaxPayload;
}

std::vector<uint8_t> encodeFrame(const Frame& f) {
  std::vector<uint8_t> out;
  // An empty result cannot be mistaken for a frame, since even one without payload has its header.
  if (!frameIsValid(f)) return out;
  // One allocation per frame: the header, a Connect's two numbers, up to three
  // names with their length bytes, and the data.
  out.reserve(kHeaderSize + 8 + 3 + f.service.size() + f.topic.size() + f.item.size() +
              f.data.size());
  out.insert(out.end(), kMagic, kMagic + 4);
  putU16(out, static_cast<uint16_t>(f.kind));
  putU16(out, f.status);
  putU32(out, f.conversation);
  putU32(out, f.transaction);
  putU32(out, 0);  // the length, filled in below
  switch (f.kind) {
    case FrameKind::Connect:
      putU32(out, f.pid);
      putU32(out, f.instance);
      putName(out, f.service);
      putName(out, f.topic);
      break;
    case FrameKind::Request: putName(out, f.item); break;
    case FrameKind::Poke:
      putName(out, f.item);
      out.insert(out.end(), f.data.begin(), f.data.end());
      break;
    case FrameKind::Data: out.insert(out.end(), f.data.begin(), f.data.end()); break;
    default: break;
  }
  const uint32_t length = static_cast<uint32_t>(out.size() - kHeaderSize);
  // Offset 16 follows the magic, kind, status, conversation and transaction: 4 + 2 + 2 + 4 + 4.
  for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<uint8_t>(length >> (8 * i));
  return out;
}

Decoded decodeFrame(const uint8_t* bytes, std::size_t size, Frame& frame, std::size_t& used) {
  // Stays 0 unless a frame is complete; frame is left untouched then too, so a caller can retry
  // with more bytes.
  used = 0;
  if (size == 0) return Decoded::Incomplete;
  // Judge what is there already: garbage is refused at its first byte, not
  // after the peer has sent (or failed to send) a whole header.
  if (std::memcmp(bytes, kMagic, size < 4 ? size : 4) != 0) return Decoded::Malformed;
  // The kind occupies bytes 4 and 5, so six bytes are enough to judge it.
  if (size >= 6 && !knownKind(getU16(bytes + 4))) return Decoded::Malformed;
  if (size < kHeaderSize) return Decoded::Incomplete;
  const uint32_t length = getU32(bytes + 16);
  // Must come before the wait for the payload, or a huge length would keep the caller buffering.
  if (length > kMaxPayload) return Decoded::Malformed;
  // Subtracting cannot wrap after the header check. Surplus bytes are left for the next frame.
  if (size - kHeaderSize < length) return Decoded::Incomplete;

  Frame f;
  f.kind = static_cast<FrameKind>(getU16(bytes + 4));
  f.status = getU16(bytes + 6);
  f.conversation = getU32(bytes + 8);
  f.transaction = getU32(bytes + 12);
  // Bounded by length, not size, so that rest() cannot run into a following frame.
  Reader in(bytes + kHeaderSize, length);
  bool ok = true;
  switch (f.kind) {
    case FrameKind::Connect:
      ok = in.u32(f.pid) && in.u32(f.instance) && in.name(f.service) && in.name(f.topic);
      break;
    case FrameKind::Request: ok = in.name(f.item); break;
    case FrameKind::Poke:
      ok = in.name(f.item);
      if (ok) in.rest(f.data);
      break;
    case FrameKind::Data: in.rest(f.data); break;
    default: break;
  }
  // done() refuses leftovers, such as an Ack with a 3-byte payload; frameIsValid adds what the
  // Reader does not check, such as NULs in names, the status and a zero conversation.
  if (!ok || !in.done() || !frameIsValid(f)) return Decoded::Malformed;
  frame = std::move(f);
  used = kHeaderSize + length;
  return Decoded::Complete;
}

}  // namespace zen::posix::dde
