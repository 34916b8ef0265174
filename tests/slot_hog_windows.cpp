// A process that takes connections of the service's pipe and holds them, greeted and idle,
// for the end-to-end test of the connection slots:
//   slot_hog PIPE COUNT READY_FILE
// It tries for COUNT connections, creates READY_FILE once it has tried them all, and waits to
// be ended.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rpc/wire.h"
#include "tests/open_pipe_windows.h"
#include "text/utf8.h"

namespace Wire = Zelvo::Parlen::Wire;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::wstring pipeName = Zelvo::Text::DecodeUtf8Replacing(argv[1]);
  const int count = std::atoi(argv[2]);
  std::string frame;
  Wire::EncodeRequestFrame(L"TA", 0, L"Hog::CONNECT_APP::", &frame);
  std::vector<HANDLE> held;
  for (int i = 0; i < count; ++i) {
    const HANDLE pipe = ZelvoE2E::OpenPipe(pipeName);
    if (pipe == INVALID_HANDLE_VALUE) continue;
    DWORD written = 0;
    ::WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr);
    held.push_back(pipe);
  }
  const HANDLE ready =
      ::CreateFileW(Zelvo::Text::DecodeUtf8Replacing(argv[3]).c_str(), GENERIC_WRITE, 0, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready != INVALID_HANDLE_VALUE) ::CloseHandle(ready);
  ::Sleep(INFINITE);
  return 0;
}
