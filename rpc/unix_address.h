// The socket address of a Unix-domain endpoint path, shared by the client's transport and the
// service's listener (POSIX only).
#ifndef ZELVO_RPC_UNIX_ADDRESS_H_
#define ZELVO_RPC_UNIX_ADDRESS_H_

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace Zelvo::Parlen::Wire {

// Fills *address and *length for path. False when path is empty or too long for sun_path.
bool MakeUnixAddress(const std::string& path, sockaddr_un* address, socklen_t* length);

}  // namespace Zelvo::Parlen::Wire

#endif  // ZELVO_RPC_UNIX_ADDRESS_H_
