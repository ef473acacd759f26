// The frames of the stand-in's DDE conversations, as they travel over a Unix
// domain socket between a client and a server process.
//
// Pure: bytes in, frame out, no sockets. The DDE functions read every
// conversation through it, and it is what the fuzz target drives, so it must
// hold for any bytes a peer may send.
//
// A connection carries the conversations that one thread of a client holds
// with one service, each named by a number the client gives it. A frame is a
// 20-byte header, all numbers little-endian,
//
//   0  4 bytes  "ZDE" and the protocol version 2
//   4  u16      kind
//   6  u16      status: the clipboard format (Request, Poke, Data), the DDE_F*
//               flags of an Ack, 1 or 0 for an accepted or refused ConnectAck
//   8  u32      conversation: the client's number for it, never 0; numbers
//               grow over a connection's life and are not used again
//   12 u32      transaction: the client's number, echoed by the server's answer
//   16 u32      payload length, at most kMaxPayload
//
// followed by the payload. A name in a payload is one length byte and that many
// Windows-1252 bytes, without NULs (string handles hold at most 255).
//
//   Connect     u32 client pid, u32 client instance, service name, topic name
//   ConnectAck  empty
//   Request     item name
//   Poke        item name, then the data to the end of the payload
//   Data        the data
//   Ack         empty
//   Disconnect  empty: either side ends the conversation
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zen::posix::dde {

constexpr std::size_t kHeaderSize = 20;
// Larger frames end the conversation: a peer cannot make us hold more than
// this (plus one read) for one frame.
constexpr std::size_t kMaxPayload = 1u << 20;
constexpr std::size_t kMaxName = 255;

enum class FrameKind : uint16_t {
  Connect = 1,     // client -> server: open a conversation on service and topic
  ConnectAck = 2,  // server -> client: status 1 accepted, 0 refused
  Request = 3,     // client -> server
  Poke = 4,        // client -> server
  Data = 5,        // server -> client: the answer to a Request
  Ack = 6,         // server -> client: the answer to a Poke, or a Request refused
  Disconnect = 7,  // either way: the conversation ends, the connection stays
};

struct Frame {
  FrameKind kind = FrameKind::Ack;
  uint16_t status = 0;
  uint32_t conversation = 0;
  uint32_t transaction = 0;
  uint32_t pid = 0;           // Connect
  uint32_t instance = 0;      // Connect
  std::string service;        // Connect: not empty
  std::string topic;          // Connect: empty asks for any topic
  std::string item;           // Request, Poke: not empty
  std::vector<uint8_t> data;  // Poke, Data
};

// Whether a frame fits the rules above, so that encodeFrame gives bytes that
// decode to it again.
bool frameIsValid(const Frame& frame);

// The bytes of a frame; empty when it is not valid.
std::vector<uint8_t> encodeFrame(const Frame& frame);

enum class Decoded {
  Incomplete,  // the bytes so far are the start of a frame: wait for more
  Complete,    // frame holds the first frame, which took `used` bytes
  Malformed,   // no frame starts with these bytes: end the conversation
};

// Decodes the first frame of bytes[0, size). Looks at no byte beyond size, and
// says Malformed as soon as the bytes present cannot start a valid frame (a
// wrong magic, an unknown kind, a length above the ceiling), without waiting
// for the rest.
Decoded decodeFrame(const uint8_t* bytes, std::size_t size, Frame& frame, std::size_t& used);

}  // namespace zen::posix::dde
