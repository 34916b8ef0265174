// The Unix-domain side of the transport that the service's own event loop builds on: the
// socket address of an endpoint path and a listening socket (POSIX only).
#ifndef ZELVO_RPC_UNIX_ADDRESS_H_
#define ZELVO_RPC_UNIX_ADDRESS_H_

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <string>

#include "rpc/transport.h"

namespace Zelvo::Parlen::Wire {

// Fills *address and *length for path. False when path is empty or too long for sun_path.
bool MakeUnixAddress(const std::string& path, sockaddr_un* address, socklen_t* length);

// A listening stream socket at path, close-on-exec, non-blocking when options.nonBlocking. A
// socket file that nobody answers on any more is replaced; a live one, or a file of another
// kind, is not. The file's mode (0600, or 0666 with options.allowOtherUsers) is set before
// listen(), so nobody can connect while it is still the umask's. Returns the descriptor and
// the identity of the socket file in *bound, or -1 and the reason in *error.
int ListenUnixSocket(const std::string& path, const ListenOptions& options, struct stat* bound,
                     std::string* error);

// Removes the socket file at path if it is still the one that was bound (another instance
// may have replaced it meanwhile).
void RemoveSocketFile(const std::string& path, const struct stat& bound);

}  // namespace Zelvo::Parlen::Wire

#endif  // ZELVO_RPC_UNIX_ADDRESS_H_
