// Runs a program with the stand-in service listening (capi/stand_in_service.h), for programs
// that cannot host the test server themselves: the C and MSVC-built programs under Wine.
//
//   stand_in_host.exe PROGRAM [ARG...]
//
// Exits with the program's exit code, or 100 when it could not be started, or 101 when it
// exited 0 but no batch of events reached the service.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capi/stand_in_service.h"
#include "rpc/testing/test_server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stand_in_host PROGRAM [ARG...]\n");
    return 2;
  }
  Zelvo::Parlen::Testing::TestServer server;  // points this process's environment at it
  server.SetHandler(Zelvo::Analytics::Testing::StandInReply);

  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += '"' + std::string(argv[i]) + '"';
  }
  std::vector<char> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The child inherits the environment, and with it the test server's pipe prefix.
  if (!::CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
    std::fprintf(stderr, "cannot start %s (error %lu)\n", argv[1], ::GetLastError());
    return 100;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);

  int batches = 0;
  for (const auto& request : server.Requests()) {
    if (request.command.find(L"::COLLECT_DATACLASS::") != std::wstring::npos) ++batches;
  }
  std::printf("%s exited %lu; %d batch(es) reached the service\n", argv[1], code, batches);
  if (code == 0 && batches == 0) return 101;
  return static_cast<int>(code);
}
