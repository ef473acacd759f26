#include "tests/wine/registry_server.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace zen::winetest {
namespace {

// How long the holder waits for word of a new file before it looks anyway:
// the folder's change notification wakes it at once where it works, and
// under emulation every wakeup costs.
constexpr DWORD kLookMs = 1000;

std::wstring wide(const std::string& text, UINT codePage) {
  if (text.empty()) return std::wstring();
  const int length = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, text.data(), length, &out[0], n);
  return out;
}

std::string failed(const std::string& what, LONG code) {
  return what + " (error " + std::to_string(code) + ")";
}

struct OpenKey {
  HKEY handle = nullptr;
  ~OpenKey() {
    if (handle != nullptr) RegCloseKey(handle);
  }
  void close() {
    if (handle != nullptr) RegCloseKey(handle);
    handle = nullptr;
  }
};

struct KeyName {
  HKEY root = nullptr;  // none: the name has no root that is known here
  std::wstring path;    // below the root
};

// A key's name, in the text's code page, split at its root.
KeyName splitKey(const std::string& name, UINT codePage) {
  static const struct {
    const char* longName;
    const char* shortName;
    HKEY root;
  } kRoots[] = {{"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE},
                {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
                {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},
                {"HKEY_USERS", "HKU", HKEY_USERS}};
  const size_t slash = name.find('\\');
  const std::string first = name.substr(0, slash);
  for (const auto& r : kRoots)
    if (_stricmp(first.c_str(), r.longName) == 0 || _stricmp(first.c_str(), r.shortName) == 0)
      return {r.root,
              slash == std::string::npos ? std::wstring() : wide(name.substr(slash + 1), codePage)};
  return {};
}

// Deletes a key below `parent` and everything below it, deepest first: a
// key with keys below it is not deleted.
LONG deleteTree(HKEY parent, const std::wstring& path, REGSAM view) {
  OpenKey key;
  LONG r = RegOpenKeyExW(parent, path.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | view,
                         &key.handle);
  if (r != ERROR_SUCCESS) return r;
  for (;;) {
    wchar_t child[256];  // a key's name is at most 255 characters
    DWORD size = sizeof child / sizeof child[0];
    r = RegEnumKeyExW(key.handle, 0, child, &size, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r == ERROR_SUCCESS) r = deleteTree(key.handle, child, view);
    if (r != ERROR_SUCCESS) return r;
  }
  key.close();
  return RegDeleteKeyExW(parent, path.c_str(), view, 0);
}

// "" when the key is gone, or was not there; else why not.
std::string deleteKey(const std::string& name, UINT codePage, REGSAM view) {
  const KeyName key = splitKey(name, codePage);
  if (key.root == nullptr) return "no known root in " + name;
  if (key.path.empty()) return "a root is not deleted: " + name;
  const LONG r = deleteTree(key.root, key.path, view);
  if (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) return std::string();
  return failed("cannot delete " + name, r);
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A quoted string of the text at `at`, its escapes read (\\ \" \n \r); `at`
// is then just past its closing quote. False for one that is not closed or
// has another escape.
bool readQuoted(const std::string& text, size_t& at, std::string& out) {
  if (at >= text.size() || text[at] != '"') return false;
  out.clear();
  for (++at; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"') {
      ++at;
      return true;
    }
    if (c == '\\') {
      if (++at == text.size()) return false;
      c = text[at];
      if (c == 'n')
        c = '\n';
      else if (c == 'r')
        c = '\r';
      else if (c != '\\' && c != '"')
        return false;
    }
    out += c;
  }
  return false;
}

bool hexNumber(const std::string& digits, size_t most, unsigned long& value) {
  if (digits.empty() || digits.size() > most ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  value = std::strtoul(digits.c_str(), nullptr, 16);
  return true;
}

// The bytes of "01,02,ff"; false for anything else. None for "".
bool readBytes(const std::string& list, std::string& bytes) {
  bytes.clear();
  if (trimmed(list).empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    unsigned long byte = 0;
    if (!hexNumber(trimmed(list.substr(start, comma - start)), 2, byte)) return false;
    bytes += static_cast<char>(byte);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// One value's data as the text gives it (the part after '='), set as the
// value `name` of `key`, or the value deleted ("-"). "" when done, else why
// not.
std::string setValue(HKEY key, const std::string& name, const std::string& data) {
  const std::wstring wideName = wide(name, CP_ACP);
  if (data == "-") {
    const LONG r = RegDeleteValueW(key, wideName.c_str());
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND ? std::string()
                                                           : failed("cannot delete the value", r);
  }
  DWORD type = REG_BINARY;
  std::string bytes;
  if (data[0] == '"') {
    size_t at = 0;
    if (!readQuoted(data, at, bytes) || at != data.size()) return "a string not read whole";
    type = REG_SZ;
  } else if (data.rfind("dword:", 0) == 0) {
    unsigned long number = 0;
    if (!hexNumber(data.substr(6), 8, number)) return "a dword of other than 1 to 8 hex digits";
    const DWORD value = static_cast<DWORD>(number);
    const LONG r = RegSetValueExW(key, wideName.c_str(), 0, REG_DWORD,
                                  reinterpret_cast<const BYTE*>(&value), sizeof value);
    return r == ERROR_SUCCESS ? std::string() : failed("cannot set the value", r);
  } else if (data.rfind("hex", 0) == 0) {
    size_t colon = 3;
    if (data.compare(3, 1, "(") == 0) {
      const size_t close = data.find(')');
      unsigned long number = 0;
      if (close == std::string::npos || !hexNumber(data.substr(4, close - 4), 8, number))
        return "a hex(N) without its type";
      type = static_cast<DWORD>(number);
      colon = close + 1;
    }
    if (data.compare(colon, 1, ":") != 0 || !readBytes(data.substr(colon + 1), bytes))
      return "hex data other than bytes as 01,02,ff";
  } else {
    return "data neither a string, dword: nor hex:";
  }
  // Text of an 8-bit file is of the ANSI code page, the bytes of text types
  // (hex(1), hex(2), hex(7)) too, as reg.exe reads them from such a file.
  LONG r;
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    std::wstring text = wide(bytes, CP_ACP);
    if (data[0] == '"') text += L'\0';
    r = RegSetValueExW(key, wideName.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.data()),
                       static_cast<DWORD>(text.size() * sizeof(wchar_t)));
  } else {
    r = RegSetValueExW(key, wideName.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                       static_cast<DWORD>(bytes.size()));
  }
  return r == ERROR_SUCCESS ? std::string() : failed("cannot set the value", r);
}

// Registry text into the view: "" when all of it went in, else where and why
// it stopped.
std::string importText(const std::string& text, REGSAM view) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(trimmed(text.substr(start, end - start)));
    start = end + 1;
  }
  size_t i = 0;
  while (i < lines.size() && lines[i].empty()) ++i;
  if (i == lines.size() || lines[i] != "Windows Registry Editor Version 5.00")
    return "no \"Windows Registry Editor Version 5.00\" first";
  OpenKey current;
  for (++i; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string where = "line " + std::to_string(i + 1) + ": ";
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      current.close();
      if (line.back() != ']') return where + "a key without its ]";
      if (line.compare(0, 2, "[-") == 0) {
        const std::string gone = deleteKey(line.substr(2, line.size() - 3), CP_ACP, view);
        if (!gone.empty()) return where + gone;
        continue;
      }
      const std::string name = line.substr(1, line.size() - 2);
      const KeyName key = splitKey(name, CP_ACP);
      if (key.root == nullptr) return where + "no known root in " + name;
      const LONG r = RegCreateKeyExW(key.root, key.path.c_str(), 0, nullptr, 0,
                                     KEY_SET_VALUE | view, nullptr, &current.handle, nullptr);
      if (r != ERROR_SUCCESS) return where + failed("cannot make " + name, r);
      continue;
    }
    std::string name;
    size_t at = 1;  // past the @ of the default value, whose name is ""
    if (line[0] == '"') {
      at = 0;
      if (!readQuoted(line, at, name)) return where + "a name not read whole";
    } else if (line[0] != '@') {
      return where + "neither a key nor a value";
    }
    const size_t equals = line.find_first_not_of(" \t", at);
    if (equals == std::string::npos || line[equals] != '=') return where + "no = after the name";
    if (current.handle == nullptr) return where + "a value outside a key";
    std::string data = trimmed(line.substr(equals + 1));
    // Hex data goes on over the next lines while a line ends with '\'.
    while (data.rfind("hex", 0) == 0 && data.back() == '\\' && i + 1 < lines.size()) {
      data.pop_back();
      data += lines[++i];
    }
    if (data.empty()) return where + "no data";
    const std::string set = setValue(current.handle, name, data);
    if (!set.empty()) return where + set;
  }
  return std::string();
}

// The first line of a request, "KIND VIEW", read; the rest as it is.
std::string answer(const std::string& request) {
  const size_t end = request.find('\n');
  const std::string head = request.substr(0, end);
  const std::string rest = end == std::string::npos ? std::string() : request.substr(end + 1);
  const size_t space = head.find(' ');
  const std::string kind = head.substr(0, space);
  const std::string viewName = space == std::string::npos ? std::string() : head.substr(space + 1);
  const REGSAM view = viewName == "32" ? KEY_WOW64_32KEY : viewName == "64" ? KEY_WOW64_64KEY : 0;
  if (view == 0) return "error no view 32 or 64 in \"" + head + "\"\n";
  if (kind == "import") {
    const std::string error = importText(rest, view);
    return error.empty() ? "ok\n" : "error " + error + "\n";
  }
  const size_t nameEnd = rest.find('\n');
  const std::string keyName = rest.substr(0, nameEnd);
  const std::string valueName =
      nameEnd == std::string::npos ? std::string() : rest.substr(nameEnd + 1);
  if (kind == "delete") {
    const std::string error = deleteKey(keyName, CP_UTF8, view);
    return error.empty() ? "ok\n" : "error " + error + "\n";
  }
  if (kind != "key" && kind != "value") return "error no such request: " + head + "\n";
  const KeyName name = splitKey(keyName, CP_UTF8);
  if (name.root == nullptr) return "error no known root in " + keyName + "\n";
  OpenKey key;
  LONG r = RegOpenKeyExW(name.root, name.path.c_str(), 0, KEY_QUERY_VALUE | view, &key.handle);
  if (r == ERROR_FILE_NOT_FOUND) return "missing\n";
  if (r != ERROR_SUCCESS) return "error " + failed("cannot open " + keyName, r) + "\n";
  if (kind == "key") return "ok\n";

  const std::wstring value = wide(valueName, CP_UTF8);
  DWORD type = 0, size = 0;
  r = RegQueryValueExW(key.handle, value.c_str(), nullptr, &type, nullptr, &size);
  std::vector<BYTE> data(size + sizeof(wchar_t));
  if (r == ERROR_SUCCESS)
    r = RegQueryValueExW(key.handle, value.c_str(), nullptr, &type, data.data(), &size);
  if (r == ERROR_FILE_NOT_FOUND) return "missing\n";
  if (r != ERROR_SUCCESS) return "error " + failed("cannot read " + valueName, r) + "\n";
  const std::string other = "other " + std::to_string(type) + "\n";
  if (type != REG_SZ && type != REG_EXPAND_SZ) return other;
  // The text to its first NUL, given only where it is all ASCII: how reg.exe
  // writes other characters to a pipe is its own affair, left to it.
  std::string text;
  for (size_t at = 0; at + 1 < size; at += 2) {
    const unsigned unit = data[at] | data[at + 1] << 8;
    if (unit == 0) break;
    if (unit >= 0x80) return other;
    text += static_cast<char>(unit);
  }
  return "ok\n" + text;
}

std::string readWhole(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    text.append(buffer, got);
  std::fclose(file);
  return text;
}

// Answers the lowest-numbered request after `last`; false when there is none.
bool answerNext(const std::string& folder, unsigned long& last) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*.req").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  unsigned long next = 0;
  do {
    char* end = nullptr;
    const unsigned long number = std::strtoul(found.cFileName, &end, 10);
    if (end != found.cFileName && std::string(end) == ".req" && number > last &&
        (next == 0 || number < next))
      next = number;
  } while (FindNextFileA(search, &found));
  FindClose(search);
  if (next == 0) return false;
  last = next;
  const std::string base = folder + "\\" + std::to_string(next);
  const std::string request = readWhole(base + ".req");
  DeleteFileA((base + ".req").c_str());
  const std::string text = answer(request);
  FILE* file = std::fopen((base + ".answering").c_str(), "wb");
  if (file == nullptr) return true;  // the test program's wait ends in its bound
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  MoveFileExA((base + ".answering").c_str(), (base + ".ans").c_str(), MOVEFILE_REPLACE_EXISTING);
  return true;
}

}  // namespace

void serveRegistry(const std::string& folder) {
  // Set before the first look, so that no request that comes meanwhile goes
  // unseen; without it, the folder is looked at every kLookMs.
  HANDLE change = FindFirstChangeNotificationA(folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  unsigned long last = 0;
  for (;;) {
    while (answerNext(folder, last)) {
    }
    if (change == INVALID_HANDLE_VALUE) {
      Sleep(kLookMs);
      continue;
    }
    WaitForSingleObject(change, kLookMs);
    FindNextChangeNotification(change);
  }
}

}  // namespace zen::winetest
