// The generated parts of a session's identity: identifier texts and the platform description.
#ifndef ZELVO_SESSION_IDENTITY_H_
#define ZELVO_SESSION_IDENTITY_H_

#include <string>
#include <string_view>

#include "platform/guid.h"

namespace Zelvo {
namespace Analytics {
namespace Session {

// The text of a fresh random GUID: 36 upper-case characters without braces
// ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"). Throws std::system_error when the platform cannot
// produce one.
std::wstring NewGuidText();

// The text form of a GUID, as NewGuidText writes it.
std::wstring FormatGuid(const Platform::Guid& guid);

// The platform description: the operating-system name, a blank, and major.minor.build.revision.
std::wstring OsVersionText();

// osName, a blank, and the four 16-bit parts (highest first) of the signed 64-bit number that
// versionText holds in decimal (leading white space allowed, trailing characters ignored).
// Throws std::invalid_argument when versionText does not start with a number, and
// std::out_of_range when the number does not fit 64 bits.
std::wstring FormatPlatformVersion(const std::wstring& osName, const std::wstring& versionText);

// True for exactly the braced GUID form: "{", 8, 4, 4, 4 and 12 hexadecimal digits (either
// case) separated by hyphens, "}" — 38 characters, nothing else.
bool IsBracedGuid(std::wstring_view text) noexcept;

}  // namespace Session
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_SESSION_IDENTITY_H_
