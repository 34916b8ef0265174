// A same-user process that takes the service's pipe name before the service does, as a
// squatter would: it serves the pipe of $PARLEN_RPC_PIPE_PREFIX, answers every frame with a
// bare "acknowledgement" and writes how many bytes it has received so far to the file named
// by its argument, after each connection. For tests/e2e_windows_test.cpp.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <string>

#include "rpc/endpoint.h"
#include "text/utf8.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  namespace Wire = Zelvo::Parlen::Wire;
  const std::wstring name =
      Zelvo::Text::DecodeUtf8Replacing(Wire::EndpointAddress("ZelvoAnalyticsRpcEndpoint"));
  unsigned long long received = 0;
  auto report = [&] {
    if (FILE* f = _wfopen(argv[1], L"wb")) {
      std::fprintf(f, "%llu\n", received);
      std::fclose(f);
    }
  };
  report();
  auto instance = [&] {
    return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                              PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  };
  // The next instance is made before the current one is served, so that the name is always
  // served, as a real server's is.
  HANDLE next = instance();
  for (;;) {
    const HANDLE pipe = next;
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    const bool connected =
        ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    next = instance();
    if (connected) {
      char buffer[65536];
      DWORD got = 0;
      while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        received += got;
        // Status 0 and an empty text: what a careless client takes for "stored".
        static const char kReply[] = {4, 0, 0, 0, 0, 0, 0, 0};
        DWORD wrote = 0;
        ::WriteFile(pipe, kReply, sizeof kReply, &wrote, nullptr);
      }
    }
    ::DisconnectNamedPipe(pipe);
    ::CloseHandle(pipe);
    report();
  }
}
