#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/os_info.h"

namespace Zelvo {
namespace Analytics {
namespace Platform {
namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

// The update build revision, which the version structure does not carry.
std::uint64_t UpdateBuildRevision() {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"UBR",
                     RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return 0;
  }
  return value & 0xFFFF;
}

}  // namespace

std::wstring OperatingSystemName() { return L"WINDOWS"; }

// RtlGetVersion reports the real version, unlike GetVersionEx under a compatibility shim.
std::wstring PlatformVersionNumberText() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  std::uint64_t major = 0, minor = 0, build = 0;
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto rtlGetVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
                                   ::GetProcAddress(ntdll, "RtlGetVersion")))
                             : nullptr;
  if (rtlGetVersion && rtlGetVersion(&info) == 0) {
    major = info.dwMajorVersion & 0xFFFF;
    minor = info.dwMinorVersion & 0xFFFF;
    build = info.dwBuildNumber & 0xFFFF;
  }
  const std::uint64_t number = major << 48 | minor << 32 | build << 16 | UpdateBuildRevision();
  // The decimal text of the signed 64-bit number, written out by hand (std::to_wstring would
  // bring a whole printf implementation into the DLL).
  const bool negative = static_cast<std::int64_t>(number) < 0;
  std::uint64_t magnitude = negative ? ~number + 1 : number;
  wchar_t digits[21];
  int n = 0;
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::wstring text(negative ? L"-" : L"");
  while (n > 0) text += digits[--n];
  return text;
}

std::wstring MachineId() {
  wchar_t buffer[128];
  DWORD size = sizeof buffer;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buffer,
                     &size) != ERROR_SUCCESS) {
    return std::wstring();
  }
  return std::wstring(buffer);
}

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo
