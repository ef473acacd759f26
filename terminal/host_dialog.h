// One host command as a small dialog: transmit it, follow its continuation
// pages, cut the answers into 64-column response lines and tidy them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "terminal/terminal_link.h"

namespace zen {

// The response lines of one host command, in order of arrival.
class ResponseLines {
 public:
  virtual ~ResponseLines();

  void Clear();
  ResponseLines& Append(const std::string& text);
  // Part of the list's interface; nothing in the system calls it.
  std::string LineAt(size_t index) const { return lines_[index]; }
  // Removes the overlap repeated before the last prompt line, then every
  // line that reads ">" or ")>".
  void Tidy();

  size_t GetCount() const { return lines_.size(); }
  std::string& operator[](size_t index) { return lines_[index]; }
  const std::string& operator[](size_t index) const { return lines_[index]; }
  void RemoveAt(size_t index) { lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index)); }

 private:
  std::vector<std::string> lines_;
};

class HostDialog : public TerminalLink {
 public:
  static constexpr int kTimeoutSeconds = 40;
  // Longest answer text the dialog takes: its length travels as a 16-bit count.
  static constexpr size_t kMaxResponseLength = 0xFFFF;

  HostDialog();
  ~HostDialog() override;

  int OnResponse(const char* text) override;
  // Part of the dialog's interface; nothing in the system calls it.
  virtual char* GetText(char* buffer, int size);
  // 1 when the parser accepted the answer, 0 when there was nothing to parse
  // or the parser refused it, -1 when a continuation page failed or would
  // have to be asked for after the time-out, counted from the first transmit.
  virtual int Execute(HCONV* conversation, BOOL followPages);
  // The two trims are part of the dialog's interface; nothing in the system calls them.
  virtual int TrimTrailing(std::string& text, char ch, BOOL keepOne);
  virtual int TrimLeading(std::string& text, char ch, BOOL keepOne);
  virtual std::string& PadToWidth(std::string& text, int width);
  virtual ResultCode ParseResponse();
  virtual const char* CommandText(std::string& out);
  virtual const char* DefaultCommand();
  virtual int SplitResponse(const char* text, uint16_t length);

  ResponseLines& lines() { return responseLines_; }
  const ResponseLines& lines() const { return responseLines_; }

 protected:
  std::string previousResponse_;
  std::string currentResponse_;
  ResponseLines responseLines_;
};

}  // namespace zen
