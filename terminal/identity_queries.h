// The two host queries that read the agent's identity, and the record that
// runs them and checks what they read.
#pragma once

#include <string>

#include "terminal/host_dialog.h"

namespace zen {

class HostQuery : public HostDialog {
 public:
  HostQuery();
  ~HostQuery() override;

  ResultCode ParseResponse() override = 0;
  const char* CommandText(std::string& out) override = 0;
  virtual int Run(HCONV* conversation, BOOL followPages);

  // The parser's result code, or RC_NO_ANSWER when the parser did not run.
  ResultCode Perform(HCONV* conversation, BOOL followPages);
  // Line 0 without its trailing white space (changed in the list itself), or
  // null when there is no line.
  const char* FirstLine();
  ResultCode CheckSignedOn() const;

 protected:
  ResultCode resultCode_ = RC_NO_ANSWER;
};

// "OP/W*": the agency's pseudo city code and the agent's sign.
class AgencySignQuery : public HostQuery {
 public:
  ~AgencySignQuery() override;
  const char* CommandText(std::string& out) override;
  ResultCode ParseResponse() override;

  std::string pseudoCity;
  std::string agentSign;
};

// "+J": the terminal identifier.
class TerminalIdQuery : public HostQuery {
 public:
  ~TerminalIdQuery() override;
  const char* CommandText(std::string& out) override;
  ResultCode ParseResponse() override;

  std::string terminalId;
};

class AgentIdentity {
 public:
  virtual ~AgentIdentity();

  // Runs both queries; RC_OK when all three values were read and are well
  // formed, else the code of the first failure. Values stored before a
  // failure stay.
  ResultCode Collect();

  static bool IsValidPseudoCity(const std::string& text);
  static bool IsValidSign(const std::string& text);
  static bool IsValidTerminalId(const std::string& text);

  std::string pseudoCity;
  std::string agentSign;
  std::string terminalId;
  HCONV conversation = nullptr;
  std::string failureText;
  // The values as the host gave them, well formed or not; empty for a query
  // that did not run or found none.
  std::string answeredPseudoCity;
  std::string answeredSign;
  std::string answeredTerminalId;
};

}  // namespace zen
