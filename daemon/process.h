// What the service learns about the process of a peer, one file per OS (process_linux.cpp;
// the Windows file to come). The machine's own facts are in platform/os_info.h.
#ifndef ZELVO_DAEMON_PROCESS_H_
#define ZELVO_DAEMON_PROCESS_H_

#include <sys/types.h>

#include <optional>
#include <string>

namespace Zelvo::Analytics::Daemon {

// The executable that process pid runs, as an absolute path in the system's encoding (Linux:
// the target of /proc/PID/exe); nullopt when it cannot be read.
std::optional<std::string> ProcessExecutable(pid_t pid);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_PROCESS_H_
