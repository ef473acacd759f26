/*
 * Turns the host's answers to two commands into three identity values and judges whether they can
 * be used. Perform presets the result code, then Execute in the base class asks for the command
 * text, gathers the answer lines and calls ParseResponse, which overwrites that code. Parsing and
 * judging are kept apart: a parser takes whatever stands at the expected place, and the static
 * validators then check length and characters. Collect sends the terminal query only after both
 * values of the sign query have passed.
 */
#include "terminal/identity_queries.h"

#include <cstring>
#include <string_view>

#include "platform/debug_trace.h"
#include "platform/text.h"

namespace zen {

namespace {

// Every white space character is a blank of the host's answer lines.
constexpr Blanks kBlanks = Blanks::kWhiteSpace;

// Plain ASCII ranges, so the result does not depend on the locale, and a byte above 0x7F is
// refused even where char is signed and the byte negative.
bool isLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The characters before the first blank, or all of them.
std::string firstWord(std::string_view text) { return std::string(text.substr(0, text.find(' '))); }

}  // namespace

HostQuery::HostQuery() = default;
HostQuery::~HostQuery() = default;

int HostQuery::Run(HCONV* conversation, BOOL followPages) {
  return Execute(conversation, followPages);
}

ResultCode HostQuery::Perform(HCONV* conversation, BOOL followPages) {
  // Set before the run because Execute can return without reaching ParseResponse, for instance
  // after a failed transmit; a query object used twice would then report its earlier code.
  resultCode_ = RC_NO_ANSWER;
  Run(conversation, followPages);
  return resultCode_;
}

const char* HostQuery::FirstLine() {
  if (responseLines_.GetCount() == 0) return nullptr;
  responseLines_[0] = std::string(trimRight(responseLines_[0], kBlanks));
  return responseLines_[0].c_str();
}

ResultCode HostQuery::CheckSignedOn() const {
  if (responseLines_.GetCount() == 0) return RC_NO_RESPONSE;
  const std::string& line = responseLines_[0];
  if (line.compare(0, 7, "SIGN IN") == 0 || line.find(" SIGN-ON - ") != std::string::npos ||
      line.compare(0, 23, "TIME EXPIRED SIGNED-OFF") == 0)
    return RC_NOT_SIGNED_ON;
  return RC_OK;
}

AgencySignQuery::~AgencySignQuery() = default;

const char* AgencySignQuery::CommandText(std::string& out) {
  out = "OP/W*";
  return out.c_str();
}

ResultCode AgencySignQuery::ParseResponse() {
  // Emptied before the first return, because Collect copies both values whatever the result code
  // is.
  pseudoCity.clear();
  agentSign.clear();
  if (const ResultCode signedOn = CheckSignedOn(); signedOn != RC_OK) return resultCode_ = signedOn;

  const std::string* found = nullptr;
  for (size_t i = 0; i < responseLines_.GetCount() && found == nullptr; ++i)
    if (responseLines_[i].find("ACTIVE") != std::string::npos) found = &responseLines_[i];
  if (found == nullptr) return resultCode_ = RC_NOT_FOUND;
  const std::string& line = *found;

  if (line.size() >= 12) {
    // The code field, positions 6 to 10, holds the code when it ends in a blank.
    const std::string field = line.substr(6, 5);
    const std::string code(field[4] == ' ' ? trimRight(field, kBlanks) : std::string_view());
    // With "AB1C " in the field and "AB1C001234/XY" behind it, the code is cut out, the zeros
    // shrink to "01234/XY", the slash goes, and the zero loop at the end leaves the sign "1234XY".
    if (!code.empty()) {
      std::string rest = line.substr(11);
      const size_t at = rest.find(code);
      if (at != std::string::npos) {
        std::string after = rest.substr(at + code.size());
        while (after.size() >= 2 && after[0] == '0' && after[1] == '0') after.erase(0, 1);
        rest = rest.substr(0, at) + after;
      }
      std::string cleaned;
      for (char c : rest)
        if (c != '/') cleaned += c;
      agentSign = firstWord(trim(cleaned, kBlanks));
      pseudoCity = trim(code, kBlanks);
    } else {
      // Reached when the field is blank or its fifth character is not. The sign is then the word
      // after the first run of blanks, and the code is up to four characters behind a slash: the
      // window "A/1C2D" gives "1C2D".
      const size_t blank = line.find(' ');
      if (blank != std::string::npos) agentSign = firstWord(trimLeft(line.substr(blank), kBlanks));
      if (line.size() >= 27) {
        const std::string window = line.substr(22, 6);
        const size_t slash = window.find('/');
        if (slash != std::string::npos) pseudoCity = trim(window.substr(slash + 1, 4), kBlanks);
      }
    }
  }

  // The other host adds a check digit to a sign that holds digits.
  if (!IsHelionHost() && !agentSign.empty() && isDigit(agentSign.back())) {
    // The digits are counted while leading zeros are still there: "05" has two and becomes "0",
    // whereas "5" would keep its only digit. A sign such as "AB7" stays whole.
    int digits = 0;
    for (char c : agentSign) digits += isDigit(c) ? 1 : 0;
    if (digits >= 2) agentSign.pop_back();
  }
  while (agentSign.size() > 1 && agentSign[0] == '0') agentSign.erase(0, 1);

  if (agentSign.empty()) return resultCode_ = RC_NO_SIGN;
  if (pseudoCity.empty()) return resultCode_ = RC_NO_PSEUDO_CITY;
  return resultCode_ = RC_OK;
}

TerminalIdQuery::~TerminalIdQuery() = default;

const char* TerminalIdQuery::CommandText(std::string& out) {
  out = "+J";
  return out.c_str();
}

ResultCode TerminalIdQuery::ParseResponse() {
  terminalId.clear();
  if (const ResultCode signedOn = CheckSignedOn(); signedOn != RC_OK) return resultCode_ = signedOn;
  const std::string& line = responseLines_[0];
  if (line.find("The Terminal Identifier is ") == std::string::npos)
    return resultCode_ = RC_NOT_FOUND;
  const std::string copy(trimRight(line, kBlanks));
  // An identifier shorter than six characters drags in text before it: "AB" gives " is AB", which
  // IsValidTerminalId refuses for its blanks.
  terminalId = copy.size() > 6 ? copy.substr(copy.size() - 6) : copy;
  return resultCode_ = RC_OK;
}

AgentIdentity::~AgentIdentity() = default;

bool AgentIdentity::IsValidPseudoCity(const std::string& text) {
  if (text.size() < 3 || text.size() > 4) return false;
  for (char c : text)
    if (!isLetterOrDigit(c)) return false;
  return true;
}

bool AgentIdentity::IsValidSign(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (!isLetterOrDigit(c) && c != '/') return false;
  return true;
}

bool AgentIdentity::IsValidTerminalId(const std::string& text) {
  if (text.size() != 6) return false;
  for (char c : text)
    if (!isLetterOrDigit(c)) return false;
  return true;
}

ResultCode AgentIdentity::Collect() {
  AgencySignQuery agency;
  TerminalIdQuery terminal;
  ResultCode result = agency.Perform(&conversation, TRUE);
  debugTrace("OP/W*: result %d, pseudo city \"%s\", sign \"%s\"", result, agency.pseudoCity.c_str(),
             agency.agentSign.c_str());
  answeredPseudoCity = agency.pseudoCity;
  answeredSign = agency.agentSign;
  if (result == RC_OK) {
    if (IsValidPseudoCity(agency.pseudoCity))
      pseudoCity = agency.pseudoCity;
    else
      result = RC_NO_PSEUDO_CITY;
    // Checked even after a bad pseudo city, so a good sign is still stored; when both are bad,
    // RC_NO_SIGN replaces the earlier code.
    if (!IsValidSign(agency.agentSign)) {
      result = RC_NO_SIGN;
    } else {
      agentSign = agency.agentSign;
      if (result == RC_OK) {
        const ResultCode terminalResult = terminal.Perform(&conversation, TRUE);
        debugTrace("+J: result %d, terminal id \"%s\"", terminalResult,
                   terminal.terminalId.c_str());
        answeredTerminalId = terminal.terminalId;
        // The value alone decides, since a parser that failed or did not run leaves it empty. The
        // query's own code appears only in the trace.
        if (IsValidTerminalId(terminal.terminalId)) {
          terminalId = terminal.terminalId;
          return RC_OK;
        }
        result = RC_NO_RESPONSE;
      }
    }
  }
  const char* first = agency.FirstLine();
  failureText = first != nullptr ? first : "";
  return result;
}

}  // namespace zen
