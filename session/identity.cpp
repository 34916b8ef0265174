#include "session/identity.h"

#include <cstdint>
#include <system_error>

#include "platform/os_info.h"

namespace Zelvo {
namespace Analytics {
namespace Session {

namespace {

// Appends value as `digits` upper-case hexadecimal digits.
void AppendHex(std::wstring& out, std::uint32_t value, int digits) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// Appends value in decimal, without leading zeros. (Written out by hand: the standard forms
// bring a whole printf implementation into the DLL.)
void AppendDecimal(std::wstring& out, std::uint64_t value) {
  wchar_t digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

}  // namespace

// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" of the GUID's fields.
std::wstring FormatGuid(const Platform::Guid& g) {
  std::wstring text;
  text.reserve(36);
  AppendHex(text, g.data1, 8);
  text += L'-';
  AppendHex(text, g.data2, 4);
  text += L'-';
  AppendHex(text, g.data3, 4);
  text += L'-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) text += L'-';
    AppendHex(text, g.data4[i], 2);
  }
  return text;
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
  AppendDecimal(text, number >> 48 & 0xFFFF);
  text += L'.';
  AppendDecimal(text, number >> 32 & 0xFFFF);
  text += L'.';
  AppendDecimal(text, number >> 16 & 0xFFFF);
  text += L'.';
  AppendDecimal(text, number & 0xFFFF);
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
    } else if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') ||
                 (c >= L'A' && c <= L'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace Session
}  // namespace Analytics
}  // namespace Zelvo
