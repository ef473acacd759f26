// One host transaction at the terminal emulator: type a command, read back the
// host's answer screen, converting between host and workstation characters.
#pragma once

#include <string>

#include "terminal/dde_client.h"

namespace zen {

// The terminal emulator's section of WIN.INI: its host kind, its data
// directory and the agent's user name.
inline constexpr char kEmulatorSection[] = "Lumenpost";

// The emulator's DDE service. Its topics are numbers, each a conversation
// with the host; the identity queries use topic kQueryTopic.
inline constexpr char kTerminalService[] = "Orvexlink";
inline constexpr int kQueryTopic = 0;
// The name of the topic of that number, as the service knows it.
std::string topicName(int topicNumber);

// The host the terminal emulator talks to. lumenpost-sim has a kind of its own
// (emulator/scenario.h): the stand-in is kept apart from the system's code.
enum class HostKind { Helion, Other };

// True when the emulator talks to the host Helion (WIN.INI [Lumenpost] "host"
// is exactly "Helion", or absent). Read once per process.
bool IsHelionHost();
// Forgets the host kind read so far (tests only).
void forgetHostKind();

// The character maps, byte by byte. lumenpost-sim keeps its own copy of the
// outgoing map (toHostCharacters in emulator/scenario.h), written apart on
// purpose as an independent check of this one: change both together.
unsigned char mapOutgoingByte(unsigned char c, bool helionHost);
unsigned char mapIncomingByte(unsigned char c, bool helionHost);

class TerminalLink : public DdeClient {
 public:
  static constexpr int kScreenLines = 16;
  static constexpr size_t kScreenWidth = 64;

  explicit TerminalLink(int timeoutSeconds);

  // Host characters to workstation characters, in place up to the NUL.
  virtual void MapIncoming(char* text);
  // Receives each screen read back by Transmit, after MapIncoming.
  virtual int OnResponse(const char* text);
  // 0 when any step failed, else what OnResponse returned. *conversation
  // afterwards holds the conversation this call opened, or the one it held
  // when DDEML refused a new one without an error while that one, of this
  // client, is still connected (the command then goes over it).
  virtual int Transmit(HCONV* conversation, const char* command, int topicNumber, BOOL clearWindow);

  // Opens a conversation with the emulator's service on the topic of that
  // number, sending nothing; a result code of Connect.
  ResultCode Reach(HCONV* conversation, int topicNumber);

  // True when the keyboard is free; false when asking failed, or when it
  // stayed locked for the transaction time-out. Polls with a short pause.
  bool WaitKeyboard(HCONV conversation);

  bool helionHost() const { return hostKind_ == HostKind::Helion; }
  const std::string& screenLine(int index) const { return screenLines_[index]; }

 protected:
  HostKind hostKind_;
  std::string screenLines_[kScreenLines];
};

}  // namespace zen
