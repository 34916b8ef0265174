/*
 * Reads a whole disk file into a string through one Win32 handle, checking the size limit before
 * the buffer is sized. The size taken at the start fixes the buffer; the loop then fills it and
 * probes one byte past it to tell whether the file grew. Restricting the database files is a
 * successful no-op here.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>

#include "daemon/os/file.h"
#include "platform/system_error.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {

bool ReadRegularFile(const std::string& path, std::uint64_t maxBytes, const char* what,
                     std::string* bytes, std::string* error) {
  // Full sharing lets other processes write, rename or delete the file while it is open here,
  // which is why its size cannot be relied on during the read.
  const HANDLE file = ::CreateFileW(Zelvo::Text::DecodeUtf8Replacing(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = Platform::SystemErrorText("cannot read the file", static_cast<int>(::GetLastError()));
    return false;
  }
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{file};
  LARGE_INTEGER size{};
  // A pipe or a device is no regular file.
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileSizeEx(file, &size)) {
    *error = "not a regular file";
    return false;
  }
  if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes) {
    *error = "the file has " + std::to_string(size.QuadPart) + " bytes; " + what +
             " may have at most " + std::to_string(maxBytes);
    return false;
  }
  bytes->resize(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  // A file that grows meanwhile is read as far as its size when it was opened, and one byte
  // more shows that it grew.
  for (;;) {
    char extra;
    const bool atEnd = done == bytes->size();
    DWORD n = 0;
    // Capping a read at 1u << 20 bytes keeps the count within a DWORD. With full reads, 2.5 MiB
    // takes requests of 1, 1 and 0.5 MiB, then the one-byte probe; an empty file goes straight to
    // the probe.
    const DWORD want =
        atEnd ? 1 : static_cast<DWORD>(std::min<std::size_t>(bytes->size() - done, 1u << 20));
    if (!::ReadFile(file, atEnd ? &extra : bytes->data() + done, want, &n, nullptr)) {
      *error =
          Platform::SystemErrorText("cannot read the file", static_cast<int>(::GetLastError()));
      return false;
    }
    if (atEnd) {
      if (n > 0) {
        *error = "the file changed while it was read";
        return false;
      }
      return true;
    }
    // The file ended before its earlier size, so it shrank; the shorter content is returned as a
    // success.
    if (n == 0) {
      bytes->resize(done);
      return true;
    }
    done += n;
  }
}

bool MakeDatabaseOwnerOnly(const std::string&, std::string*) { return true; }

}  // namespace Zelvo::Analytics::Daemon
