/*
 * Reports the service's state to its manager, one datagram per report. The three state calls build
 * their text and go through NotifyServiceManager, which looks up the address, opens a socket,
 * sends and closes it again, so nothing is kept between calls. They do not pass on its result, so
 * a failed report goes unnoticed by their callers.
 */
#include "daemon/os/notify.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/system_error.h"

namespace Zelvo::Analytics::Daemon {
namespace {

// The address of $NOTIFY_SOCKET; false when it is unset or cannot be a Unix address.
bool NotifyAddress(sockaddr_un* address, socklen_t* length, std::string* error) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  // Leaves *error untouched, which lets a caller tell "no manager" from a failure.
  if (name == nullptr || *name == '\0') return false;
  const std::size_t size = std::strlen(name);
  // The size must stay below that of sun_path so that a path keeps its terminating zero.
  if ((name[0] != '/' && name[0] != '@') || size >= sizeof address->sun_path) {
    if (error) *error = std::string("NOTIFY_SOCKET is not a Unix socket address: ") + name;
    return false;
  }
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, name, size);
  // The '@' only marks the name as abstract; the address itself needs a zero byte there. Every
  // byte within the length belongs to such a name, so "@abc" counts 4 bytes without a terminator,
  // while "/abc" counts 5 with it.
  if (name[0] == '@') address->sun_path[0] = '\0';  // an abstract name
  *length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (name[0] == '@' ? 0 : 1));
  return true;
}

}  // namespace

bool NotifyServiceManager(std::string_view state, std::string* error) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!NotifyAddress(&address, &length, error)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = Platform::SystemErrorText("notify socket", errno);
    return false;
  }
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  // Saved first because close may overwrite errno.
  const int sendErrno = errno;
  ::close(fd);
  if (sent < 0) {
    if (error) *error = Platform::SystemErrorText("notify", sendErrno);
    return false;
  }
  return true;
}

void NotifyReady(std::string_view status) {
  NotifyServiceManager("READY=1\nSTATUS=" + std::string(status));
}

void NotifyReloading() {
  // The manager matches the reload to this moment of the monotonic clock.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole microseconds: 12 s and 345678901 ns give 12345678. The cast makes the multiplication
  // 64-bit whatever the width of time_t.
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  NotifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void NotifyStopping() { NotifyServiceManager("STOPPING=1"); }

}  // namespace Zelvo::Analytics::Daemon
