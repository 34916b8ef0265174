// What the service learns about the process of a peer, and how it reads the paths that a policy
// names; one file per OS (process_linux.cpp, process_windows.cpp). The machine's own facts are
// in platform/os_info.h.
#ifndef ZELVO_DAEMON_OS_PROCESS_H_
#define ZELVO_DAEMON_OS_PROCESS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace Zelvo::Analytics::Daemon {

// The executable that process pid runs, as an absolute path in the system's encoding (Linux:
// the target of /proc/PID/exe; Windows: QueryFullProcessImageNameW, in UTF-8 and in the form
// of CanonicalExecutablePath); nullopt when it cannot be read.
std::optional<std::string> ProcessExecutable(pid_t pid);

// path as ProcessExecutable would report the same file: Linux its real path, Windows its
// final path with the letter case of the file system. A path that does not resolve (an
// application not installed yet) is returned as given.
std::string CanonicalExecutablePath(const std::string& path);

// Whether path names a file without regard to a current directory (Linux: it starts with
// '/'; Windows: a drive letter and a separator, or \\server\share).
bool IsAbsolutePath(std::wstring_view path);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_OS_PROCESS_H_
