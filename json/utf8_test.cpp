/*
 * GoogleTest cases for both conversions: well-formed text has to survive the trip to wide text and
 * back, and malformed input has to be refused in either direction. Expected values are built
 * according to the size of wchar_t, so the same cases hold for 16-bit and 32-bit units.
 */
#include "json/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace Zelvo::Analytics::Json {
namespace {

constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

// The sample holds sequences of one, two, three and four bytes and ends with U+10FFFF, the highest
// code point accepted.
TEST(Utf8ToWide, WellFormedTextRoundTrips) {
  std::wstring emoji = kWideIsUtf16 ? std::wstring({wchar_t(0xD83D), wchar_t(0xDE00)})
                                    : std::wstring(1, wchar_t(0x1F600));
  std::wstring wide;
  ASSERT_TRUE(Utf8ToWide("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", &wide));
  std::wstring max = kWideIsUtf16 ? std::wstring({wchar_t(0xDBFF), wchar_t(0xDFFF)})
                                  : std::wstring(1, wchar_t(0x10FFFF));
  EXPECT_EQ(wide, L"a\u00e9\u20ac" + emoji + max);
  std::string back;
  ASSERT_TRUE(WideToUtf8(wide, &back));
  EXPECT_EQ(back, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
  // The explicit length 2 keeps the leading NUL, which a plain C string would end at; NUL has to
  // convert like other ASCII.
  ASSERT_TRUE(Utf8ToWide(std::string("\0x", 2), &wide));
  EXPECT_EQ(wide, std::wstring(L"\0x", 2));
}

TEST(Utf8ToWide, RejectsMalformedBytes) {
  const char* const cases[] = {
      "\x80",                      // stray continuation byte
      "\xc3",                      // truncated
      "\xe2\x82",                  // truncated
      "\xc0\xaf",                  // overlong '/'
      "\xe0\x80\xaf",              // overlong
      "\xf0\x80\x80\xaf",          // overlong
      "\xfc\x80\x80\x80\x80\xaf",  // six-byte form
      "\xed\xa0\x80",              // encoded surrogate U+D800
      "\xed\xbf\xbf",              // encoded surrogate U+DFFF
      "\xf4\x90\x80\x80",          // above U+10FFFF
      "\xe9t\xe9",                 // ISO 8859-1
      "\xc3\x28",                  // bad continuation
      "\xff",
  };
  for (const char* bytes : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&bytes - cases));
    std::wstring wide;
    EXPECT_FALSE(Utf8ToWide(bytes, &wide));
  }
}

TEST(WideToUtf8, RejectsUnitsThatAreNoCharacter) {
  std::string out;
  EXPECT_FALSE(WideToUtf8(std::wstring(1, wchar_t(0xD800)), &out));
  // A low half in front is refused at once, although a high half follows it.
  EXPECT_FALSE(WideToUtf8(std::wstring({wchar_t(0xDC00), wchar_t(0xD800)}), &out));
  // 0x110000 fits only in a 32-bit wchar_t.
  if (!kWideIsUtf16) {
    EXPECT_FALSE(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000)), &out));
  }
}

}  // namespace
}  // namespace Zelvo::Analytics::Json
