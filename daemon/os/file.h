// Reading the service's own files (the policy). One file per OS: file_posix.cpp,
// file_windows.cpp.
#ifndef ZELVO_DAEMON_OS_FILE_H_
#define ZELVO_DAEMON_OS_FILE_H_

#include <cstdint>
#include <string>

namespace Zelvo::Analytics::Daemon {

// The bytes of path, when it is a regular file of at most maxBytes; otherwise false and the
// reason in *error ("the file has N bytes; WHAT may have at most M", "not a regular file",
// "cannot read the file: ..."). A file that grows while it is read is refused.
bool ReadRegularFile(const std::string& path, std::uint64_t maxBytes, const char* what,
                     std::string* bytes, std::string* error);

// Makes the database at path and its companions (-wal, -shm, -journal) this user's alone:
// POSIX: each that exists loses its group and other bits (0644 becomes 0600; never through
// a symbolic link); Windows: the
// files inherit the security of their folder, and nothing is changed. False and the reason in
// *error when a file cannot be changed.
bool MakeDatabaseOwnerOnly(const std::string& path, std::string* error);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_OS_FILE_H_
