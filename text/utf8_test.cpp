#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zelvo::Text {
namespace {

constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

// A code point as wide text.
std::wstring W(char32_t cp) {
  if (kWideIsUtf16 && cp >= 0x10000) {
    cp -= 0x10000;
    return std::wstring(
        {static_cast<wchar_t>(0xD800 + (cp >> 10)), static_cast<wchar_t>(0xDC00 + (cp & 0x3FF))});
  }
  return std::wstring(1, static_cast<wchar_t>(cp));
}

const std::wstring kR = W(0xFFFD);

// One table of UTF-8 texts, walked once per policy: strict decoding gives the text or fails,
// replacing decoding gives the text with each maximal ill-formed subpart as U+FFFD.
struct DecodeCase {
  const char* what;
  std::string bytes;
  bool wellFormed;
  std::wstring replaced;  // the replacing decoding; for well-formed text, the text itself
};

const DecodeCase kDecodeCases[] = {
    {"empty", "", true, L""},
    {"ASCII with NUL", std::string("a\0b", 3), true, std::wstring(L"a\0b", 3)},
    {"every length", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true,
     L"a" + W(0xE9) + W(0x20AC) + W(0x1F600)},
    {"the last code point", "\xf4\x8f\xbf\xbf", true, W(0x10FFFF)},
    {"long ASCII then more", std::string(40, 'x') + "\xc3\xa9" + std::string(20, 'y'), true,
     std::wstring(40, L'x') + W(0xE9) + std::wstring(20, L'y')},
    {"stray continuation",
     "a\x80"
     "b",
     false, L"a" + kR + L"b"},
    {"truncated two-byte", "\xc3", false, kR},
    {"truncated three-byte", "\xe2\x82", false, kR},
    {"truncated then ASCII", "\xe2\x82z", false, kR + L"z"},
    {"overlong two-byte", "\xc0\xaf", false, kR + kR},
    {"overlong three-byte", "\xe0\x80\xaf", false, kR + kR + kR},
    {"overlong four-byte", "\xf0\x80\x80\xaf", false, kR + kR + kR + kR},
    {"six-byte form", "\xfc\x80\x80\x80\x80\xaf", false, kR + kR + kR + kR + kR + kR},
    {"encoded surrogate D800", "\xed\xa0\x80", false, kR + kR + kR},
    {"encoded surrogate DFFF", "\xed\xbf\xbf", false, kR + kR + kR},
    {"above U+10FFFF", "\xf4\x90\x80\x80", false, kR + kR + kR + kR},
    {"ISO 8859-1", "\xe9t\xe9", false, kR + L"t" + kR},
    {"bad continuation", "\xc3\x28", false, kR + L"("},
    {"FF", "\xff", false, kR},
    {"maximal subpart", "\xf0\x9f\x98z", false, kR + L"z"},
};

TEST(Utf8Test, StrictDecoding) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.what);
    std::wstring wide;
    EXPECT_EQ(DecodeUtf8(c.bytes, &wide), c.wellFormed);
    if (c.wellFormed) {
      EXPECT_EQ(wide, c.replaced);
    }
  }
}

TEST(Utf8Test, ReplacingDecoding) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecodeUtf8Replacing(c.bytes), c.replaced);
  }
}

TEST(Utf8Test, SequencesOneByOne) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.what);
    // A text is well-formed exactly when it reads as whole sequences from start to end.
    std::size_t at = 0;
    char32_t cp;
    while (at < c.bytes.size()) {
      const std::size_t n = DecodeSequence(std::string_view(c.bytes).substr(at), &cp);
      if (n == 0) break;
      at += n;
    }
    EXPECT_EQ(at == c.bytes.size(), c.wellFormed);
  }
}

// Encoding: well-formed text round-trips; a unit that is no character fails strictly and
// becomes U+FFFD otherwise.
TEST(Utf8Test, Encoding) {
  for (const DecodeCase& c : kDecodeCases) {
    if (!c.wellFormed) continue;
    SCOPED_TRACE(c.what);
    std::string utf8;
    ASSERT_TRUE(EncodeUtf8(c.replaced, &utf8));
    EXPECT_EQ(utf8, c.bytes);
    EXPECT_EQ(EncodeUtf8Replacing(c.replaced), c.bytes);
  }
  struct Case {
    const char* what;
    std::wstring wide;
    std::string replaced;
  };
  std::vector<Case> bad = {
      {"lone high surrogate", std::wstring(1, wchar_t(0xD800)), "\xef\xbf\xbd"},
      {"swapped pair", std::wstring({wchar_t(0xDC00), wchar_t(0xD800)}),
       "\xef\xbf\xbd\xef\xbf\xbd"},
      {"lone low in ASCII", std::wstring(20, L'a') + wchar_t(0xDFFF) + L"b",
       std::string(20, 'a') + "\xef\xbf\xbd" + "b"},
  };
  if (!kWideIsUtf16) {
    bad.push_back(
        {"above U+10FFFF", std::wstring(1, static_cast<wchar_t>(0x110000)), "\xef\xbf\xbd"});
  }
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    std::string utf8;
    EXPECT_FALSE(EncodeUtf8(c.wide, &utf8));
    EXPECT_EQ(EncodeUtf8Replacing(c.wide), c.replaced);
  }
}

TEST(Utf8Test, LongTextCrossesEveryChunk) {
  // Longer than the conversion's chunks, with a pair and a bad byte at a chunk's edge.
  std::string bytes(4095, 'a');
  bytes += "\xf0\x9f\x98\x80";
  bytes += std::string(5000, 'b') + "\xff";
  const std::wstring wide = DecodeUtf8Replacing(bytes);
  EXPECT_EQ(wide, std::wstring(4095, L'a') + W(0x1F600) + std::wstring(5000, L'b') + kR);
  std::string back;
  std::wstring good(wide, 0, wide.size() - 1);
  ASSERT_TRUE(EncodeUtf8(good, &back));
  EXPECT_EQ(back, bytes.substr(0, bytes.size() - 1));
}

TEST(Utf8Test, Utf8LengthBoundIsNeverBelowTheEncoding) {
  std::vector<std::wstring> texts = {L"", L"abc", L"a" + W(0xE9) + W(0x20AC) + W(0x1F600),
                                     std::wstring(1, wchar_t(0xD800)) + L"x",
                                     std::wstring({wchar_t(0xDC00), wchar_t(0xD800)})};
  for (const DecodeCase& c : kDecodeCases) texts.push_back(c.replaced);
  for (const std::wstring& t : texts) {
    const std::size_t real = EncodeUtf8Replacing(t).size();
    EXPECT_GE(Utf8LengthBound(t), real);
    // Exact but for surrogate pairs, which count 6 for their 4 bytes.
    std::size_t pairs = 0;
    for (wchar_t u : t) pairs += kWideIsUtf16 && (u & 0xFC00) == 0xD800;
    EXPECT_LE(Utf8LengthBound(t), real + 2 * pairs);
  }
  EXPECT_EQ(Utf8LengthBound(L"a" + W(0xE9) + W(0x20AC)), 6u);
}

// The UTF-8 length the queue counts is exact for well-formed text, whichever block of units
// the characters fall in.
TEST(Utf8Test, Utf8LengthBoundExactForWellFormedText) {
  const std::wstring ascii(40, L'a');
  const std::wstring texts[] = {L"",
                                L"abc",
                                ascii,
                                ascii + L"\u00e9",
                                L"\u4e2d" + ascii,
                                ascii.substr(0, 31) + L"\u20ac" + ascii,
                                L"x\U0001F600y"};
  for (const std::wstring& text : texts) {
    // A UTF-16 surrogate pair counts 3 + 3 for its 4 bytes.
    std::size_t expected = EncodeUtf8Replacing(text).size();
    for (wchar_t c : text) expected += sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF ? 2 : 0;
    EXPECT_EQ(Utf8LengthBound(text), expected);
  }
}

TEST(Utf8Test, Utf16Length) {
  EXPECT_EQ(Utf16Length(L""), 0u);
  EXPECT_EQ(Utf16Length(L"abc" + W(0xE9) + W(0x20AC)), 5u);
  EXPECT_EQ(Utf16Length(L"a" + W(0x1F600)), 3u);
  EXPECT_EQ(Utf16Length(std::wstring(1, wchar_t(0xD800))), 1u);
}

}  // namespace
}  // namespace Zelvo::Text
