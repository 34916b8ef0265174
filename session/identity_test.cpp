#include "session/identity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>

namespace Zelvo {
namespace Analytics {
namespace Session {
namespace {

TEST(NewGuidTextTest, IsUpperCaseCanonicalTextAndFresh) {
  std::set<std::wstring> seen;
  for (int i = 0; i < 64; ++i) {
    const std::wstring text = NewGuidText();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t k = 0; k < text.size(); ++k) {
      SCOPED_TRACE(k);
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(text[k], L'-');
      } else {
        EXPECT_TRUE((text[k] >= L'0' && text[k] <= L'9') || (text[k] >= L'A' && text[k] <= L'F'));
      }
    }
    EXPECT_EQ(text[14], L'4') << "random GUIDs are version 4";
    EXPECT_NE(std::wstring(L"89AB").find(text[19]), std::wstring::npos) << "RFC 4122 variant";
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(FormatGuidTest, FieldsInOrderWithLeadingZeros) {
  const Platform::Guid guid{
      0x0000ABCDu, 0x0012, 0xF00F, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(FormatGuid(guid), L"0000ABCD-0012-F00F-0123-456789ABCDEF");
}

std::wstring VersionNumber(std::uint64_t major, std::uint64_t minor, std::uint64_t build,
                           std::uint64_t revision) {
  return std::to_wstring(
      static_cast<std::int64_t>(major << 48 | minor << 32 | build << 16 | revision));
}

TEST(FormatPlatformVersionTest, SplitsTheNumberIntoFourParts) {
  struct Case {
    std::wstring text;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {VersionNumber(10, 0, 19041, 1), L"WINDOWS 10.0.19041.1"},
      {L"0", L"WINDOWS 0.0.0.0"},
      {L"-1", L"WINDOWS 65535.65535.65535.65535"},
      {L"  " + VersionNumber(6, 1, 0, 0) + L"xyz",
       L"WINDOWS 6.1.0.0"},  // blanks before, text after
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(FormatPlatformVersion(L"WINDOWS", c.text), c.expected);
  }
}

TEST(FormatPlatformVersionTest, ConversionErrors) {
  EXPECT_THROW(FormatPlatformVersion(L"X", L""), std::invalid_argument);
  EXPECT_THROW(FormatPlatformVersion(L"X", L"abc"), std::invalid_argument);
  EXPECT_THROW(FormatPlatformVersion(L"X", L"99999999999999999999"), std::out_of_range);
}

TEST(OsVersionTextTest, NamesThisPlatform) {
  const std::wstring text = OsVersionText();
#ifdef _WIN32
  EXPECT_EQ(text.rfind(L"WINDOWS ", 0), 0u) << std::string(text.begin(), text.end());
#else
  EXPECT_EQ(text.rfind(L"Linux ", 0), 0u) << std::string(text.begin(), text.end());
  EXPECT_EQ(text.substr(text.size() - 2), L".0") << "revision is 0 on Linux";
#endif
}

TEST(IsBracedGuidTest, AcceptsOnlyTheBracedForm) {
  struct Case {
    const wchar_t* text;
    bool ok;
  };
  constexpr Case kCases[] = {
      {L"{01234567-89ab-cdef-0123-456789ABCDEF}", true},
      {L"{01234567-89AB-CDEF-0123-456789ABCDEF}", true},
      {L"01234567-89AB-CDEF-0123-456789ABCDEF", false},     // no braces
      {L"{01234567-89AB-CDEF-0123-456789ABCDE}", false},    // one digit short
      {L"{01234567-89AB-CDEF-0123-456789ABCDEF0}", false},  // one digit more
      {L"{0123456789AB-CDEF-0123-456789ABCDEF-}", false},   // hyphens out of place
      {L"{01234567-89AB-CDEF-0123-456789ABCDEG}", false},   // not hexadecimal
      {L"(01234567-89AB-CDEF-0123-456789ABCDEF)", false},
      {L"{0x01234567,0x89AB,0xCDEF,{0x01,0x23}}", false},
      {L"12345", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::wstring(c.text).size());
    EXPECT_EQ(IsBracedGuid(c.text), c.ok);
  }
}

}  // namespace
}  // namespace Session
}  // namespace Analytics
}  // namespace Zelvo
