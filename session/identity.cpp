#include "session/identity.h"

#include <cstdint>
#include <cstdio>
#include <system_error>

#include "platform/os_info.h"

namespace Zelvo {
namespace Analytics {
namespace Session {

std::wstring FormatGuid(const Platform::Guid& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(g.data1), static_cast<unsigned>(g.data2),
                static_cast<unsigned>(g.data3), g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return std::wstring(text, text + 36);
}

std::wstring NewGuidText() {
  Platform::Guid guid;
  const int error = Platform::NewRandomGuid(&guid);
  if (error != 0) {
    throw std::system_error(error, std::system_category(), "no random identifier available");
  }
  return FormatGuid(guid);
}

std::wstring FormatPlatformVersion(const std::wstring& osName, const std::wstring& versionText) {
  const auto number = static_cast<std::uint64_t>(std::stoll(versionText));
  std::wstring text = osName;
  text += L' ';
  text += std::to_wstring(number >> 48 & 0xFFFF);
  text += L'.';
  text += std::to_wstring(number >> 32 & 0xFFFF);
  text += L'.';
  text += std::to_wstring(number >> 16 & 0xFFFF);
  text += L'.';
  text += std::to_wstring(number & 0xFFFF);
  return text;
}

std::wstring OsVersionText() {
  const std::wstring version = Platform::PlatformVersionNumberText();
  return FormatPlatformVersion(Platform::OperatingSystemName(), version);
}

bool IsBracedGuid(std::wstring_view text) noexcept {
  if (text.size() != 38 || text.front() != L'{' || text.back() != L'}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const wchar_t c = text[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != L'-') return false;
    } else if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace Session
}  // namespace Analytics
}  // namespace Zelvo
