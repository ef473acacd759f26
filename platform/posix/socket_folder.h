// A folder of Unix domain sockets that only its owner can reach: the folder,
// the sockets' file names and addresses in it, and the checks on both ends.
//
// The folder is the user's alone (0700, owned by them), and both ends check
// the peer's uid with SO_PEERCRED as well, so that a socket someone has made
// reachable still serves and trusts nobody else. Servers take the folder's
// lock (flock) while they replace or remove a socket file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace zen::posix {

using Clock = std::chrono::steady_clock;

// The milliseconds left until the deadline, rounded up, for poll: 0 once it
// has passed.
int remainingMs(Clock::time_point deadline);

// The file name of the socket for `name`: the name, in the lower case of
// Windows-1252, with every byte but [a-z0-9_-] written %xx. A name too long
// for sun_path keeps its start and gets a hash of the whole; the server still
// compares the full name it is asked for, so two names sharing a file can
// never be confused.
std::string socketFileName(const std::string& name);

// A socket listening in the folder, with what it takes to remove its file
// later: the folder (kept open) and the file's identity, so that only the
// file we made is removed.
struct ListeningSocket {
  int fd = -1;
  int dirFd = -1;
  std::string fileName;
  dev_t dev = 0;
  ino_t ino = 0;
};

enum class ListenResult { Listening, Taken, Failed };

// Binds and listens on `fileName` in `folder` (made, with its parents, when
// missing; each folder it makes is 0700), replacing a stale file whose server
// is gone. Taken: another server listens there.
ListenResult listenInFolder(const std::string& folder, const std::string& fileName,
                            ListeningSocket& socket);

// Takes one waiting connection, if its peer runs as our user: -1 otherwise,
// or when none waits. Non-blocking.
int acceptFromFolder(const ListeningSocket& socket);

// Closes a listening socket and removes its file, if the file is still ours.
void stopListening(ListeningSocket& socket);

// Connects to `fileName` in `folder` within the deadline; non-blocking. A full
// backlog (the server is there but behind) is tried again, calling
// `whileBehind(10)` between tries to wait up to 10 ms: the caller may be the
// server itself. -1 when nobody listens, or the folder or the server is not
// ours to trust.
int connectInFolder(const std::string& folder, const std::string& fileName,
                    Clock::time_point deadline, void (*whileBehind)(int ms));

}  // namespace zen::posix
