// The bare baseline's side of the exchange benchmarks: plain blocking reads and writes on the
// same kind of endpoint the RPC client uses (a Unix socket, or a named pipe on Windows), with
// none of the client's framing or text conversion. It brings that side's system headers
// (windows.h; the socket headers), which the bare servers beside it use as well.
#ifndef ZELVO_BENCH_BARE_IO_H_
#define ZELVO_BENCH_BARE_IO_H_

#include <cstddef>
#include <cstring>
#include <string>

#include "text/utf8.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace Bare {

#ifdef _WIN32
using Handle = HANDLE;
inline const Handle kInvalid = INVALID_HANDLE_VALUE;

inline bool WriteAll(Handle h, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr)) {
      return false;
    }
    done += n;
  }
  return true;
}

inline bool ReadAll(Handle h, std::string* data, std::size_t size) {
  data->resize(size);
  std::size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    if (!ReadFile(h, data->data() + done, static_cast<DWORD>(size - done), &n, nullptr)) {
      return false;
    }
    done += n;
  }
  return true;
}

// Opens the pipe `address` (UTF-8), waiting while the server has no free instance yet.
inline Handle Connect(const std::string& address) {
  const std::wstring name = Zelvo::Text::DecodeUtf8Replacing(address);
  for (;;) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      Sleep(1);  // the server thread has not made its first (or next) instance yet
      continue;
    }
    if (error != ERROR_PIPE_BUSY) return kInvalid;
    WaitNamedPipeW(name.c_str(), 1000);
  }
}

inline void Close(Handle h) { CloseHandle(h); }
#else
using Handle = int;
inline constexpr Handle kInvalid = -1;

inline bool WriteAll(Handle fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool ReadAll(Handle fd, std::string* data, std::size_t size) {
  data->resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, data->data() + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The socket address of path; false when the path does not fit.
inline bool Address(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Connects to the Unix socket at path.
inline Handle Connect(const std::string& path) {
  sockaddr_un address;
  if (!Address(path, &address)) return kInvalid;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalid;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return kInvalid;
  }
  return fd;
}

inline void Close(Handle fd) { ::close(fd); }
#endif

}  // namespace Bare

#endif  // ZELVO_BENCH_BARE_IO_H_
