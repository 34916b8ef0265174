// A client handle of the service's pipe, for the Windows tests and their helper processes.
#ifndef ZELVO_TESTS_OPEN_PIPE_WINDOWS_H_
#define ZELVO_TESTS_OPEN_PIPE_WINDOWS_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace ZelvoE2E {

// Opens the pipe, waiting (as clients must) while every instance is busy; the last error when
// it cannot be opened within 10 s.
inline HANDLE OpenPipe(const std::wstring& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const HANDLE pipe =
        ::CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY) return pipe;
    ::WaitNamedPipeW(name.c_str(), 100);
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace ZelvoE2E

#endif  // ZELVO_TESTS_OPEN_PIPE_WINDOWS_H_
