#include "rpc/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "rpc/endpoint.h"

namespace Zelvo::Parlen::Wire {
namespace {

struct TextCase {
  const wchar_t* wide;
  const char* utf8;
};

constexpr TextCase kTextCases[] = {
    {L"", ""},
    {L"plain ASCII, long enough to pass through the block loop twice over",
     "plain ASCII, long enough to pass through the block loop twice over"},
    {L"caf\u00E9", "caf\xC3\xA9"},
    {L"\u20AC 5", "\xE2\x82\xAC 5"},
    {L"\U0001F600", "\xF0\x9F\x98\x80"},
    {L"\U0010FFFF\U00010000", "\xF4\x8F\xBF\xBF\xF0\x90\x80\x80"},
    {L"0123456789abcdef\U0001D11E0123456789abcdef\u00FF",
     "0123456789abcdef\xF0\x9D\x84\x9E"
     "0123456789abcdef\xC3\xBF"},
};

TEST(WireText, ConvertsBothWays) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(ToUtf8(c.wide), c.utf8);
    EXPECT_EQ(FromUtf8(c.utf8), c.wide);
  }
}

// The converters work in blocks of 16 units and chunks of 4096: a character that needs more
// than one unit or byte, at every kind of boundary.
TEST(WireText, ConvertsAcrossBlockAndChunkBoundaries) {
  constexpr std::size_t kOffsets[] = {0, 1, 15, 16, 17, 31, 4079, 4094, 4095, 4096, 4097, 8191};
  for (std::size_t offset : kOffsets) {
    SCOPED_TRACE(offset);
    const std::wstring wide =
        std::wstring(offset, L'a') + L"\U0001F600\u00E9" + std::wstring(20, L'b');
    const std::string utf8 =
        std::string(offset, 'a') + "\xF0\x9F\x98\x80\xC3\xA9" + std::string(20, 'b');
    EXPECT_EQ(ToUtf8(wide), utf8);
    EXPECT_EQ(FromUtf8(utf8), wide);
  }
}

TEST(WireText, KeepsEmbeddedNul) {
  const std::wstring wide(L"a\0b", 3);
  EXPECT_EQ(ToUtf8(wide), std::string("a\0b", 3));
  EXPECT_EQ(FromUtf8(std::string("a\0b", 3)), wide);
}

TEST(WireText, ReplacesEachIllFormedSubsequenceOfUtf8) {
  struct Case {
    const char* utf8;
    const wchar_t* wide;
  };
  constexpr Case kCases[] = {
      {"\x80", L"\uFFFD"},
      {"a\xFF"
       "b",
       L"a\uFFFDb"},
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // overlong lead, stray continuation
      {"\xE0\x80\x80", L"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98", L"\uFFFD"},                        // truncated at the end
      {"\xF0\x9F\x98"
       "A",
       L"\uFFFDA"},                               // truncated before ASCII
      {"\xE2\x82\xE2\x82\xAC", L"\uFFFD\u20AC"},  // truncated before a good one
      {"0123456789abcdef0123456789abcdef\xC3", L"0123456789abcdef0123456789abcdef\uFFFD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(FromUtf8(c.utf8), c.wide);
  }
}

TEST(WireText, ReplacesUnpairedSurrogatesOfWideText) {
  const wchar_t high = static_cast<wchar_t>(0xD83D);
  const wchar_t low = static_cast<wchar_t>(0xDE00);
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(ToUtf8(std::wstring{high}), fffd);
  EXPECT_EQ(ToUtf8(std::wstring{low}), fffd);
  EXPECT_EQ(ToUtf8(std::wstring{high, L'A'}), fffd + "A");
  EXPECT_EQ(ToUtf8(std::wstring{low, high}), fffd + fffd);
  if (sizeof(wchar_t) == 2) {
    EXPECT_EQ(ToUtf8(std::wstring{high, low}), "\xF0\x9F\x98\x80");
  } else {
    // In UTF-32 a surrogate is never half of a pair, and values past U+10FFFF are no text.
    EXPECT_EQ(ToUtf8(std::wstring{high, low}), fffd + fffd);
    EXPECT_EQ(ToUtf8(std::wstring{static_cast<wchar_t>(0x110000)}), fffd);
    EXPECT_EQ(ToUtf8(std::wstring{static_cast<wchar_t>(-1)}), fffd);
  }
}

TEST(WireFrames, RequestRoundTrip) {
  std::string frame;
  ASSERT_TRUE(EncodeRequestFrame(L"T\u00C4", 0x01020304u, L"cmd\U0001F600", &frame));
  // Header, tag length, tag, flags, command, all little-endian.
  const std::string expected = std::string(
                                   "\x10\0\0\0"
                                   "\x03\0"
                                   "T\xC3\x84"
                                   "\x04\x03\x02\x01",
                                   13) +
                               "cmd\xF0\x9F\x98\x80";
  EXPECT_EQ(frame, expected);
  RequestView view;
  ASSERT_TRUE(DecodeRequest(std::string_view(frame).substr(kFrameHeaderSize), &view));
  EXPECT_EQ(view.tag, "T\xC3\x84");
  EXPECT_EQ(view.flags, 0x01020304u);
  EXPECT_EQ(view.command, "cmd\xF0\x9F\x98\x80");
}

TEST(WireFrames, ReplyRoundTripWithNegativeStatus) {
  std::string frame;
  ASSERT_TRUE(EncodeReplyFrame(-2, L"no \u00E9", &frame));
  EXPECT_EQ(frame, std::string("\x09\0\0\0"
                               "\xFE\xFF\xFF\xFF"
                               "no \xC3\xA9",
                               13));
  ReplyView view;
  ASSERT_TRUE(DecodeReply(std::string_view(frame).substr(kFrameHeaderSize), &view));
  EXPECT_EQ(view.status, -2);
  EXPECT_EQ(view.text, "no \xC3\xA9");
}

TEST(WireFrames, RejectsMalformedBodies) {
  RequestView request;
  ReplyView reply;
  EXPECT_FALSE(DecodeRequest(std::string_view(), &request));
  EXPECT_FALSE(DecodeRequest(std::string_view("\0\0\0\0\0", 5), &request));
  EXPECT_TRUE(DecodeRequest(std::string_view("\0\0\0\0\0\0", 6), &request));
  // The tag length runs into the flags.
  EXPECT_FALSE(DecodeRequest(std::string_view("\x03\0ab\0\0\0\0", 8), &request));
  EXPECT_FALSE(DecodeReply(std::string_view("\0\0\0", 3), &reply));
}

TEST(WireFrames, RefusesTagsAndBodiesOverTheLimits) {
  std::string frame;
  EXPECT_TRUE(EncodeRequestFrame(std::wstring(kMaxTagBytes, L'a'), 0, L"", &frame));
  EXPECT_FALSE(EncodeRequestFrame(std::wstring(kMaxTagBytes + 1, L'a'), 0, L"", &frame));
  EXPECT_TRUE(frame.empty());
  // Short in code units, too long once in UTF-8.
  EXPECT_FALSE(EncodeRequestFrame(std::wstring(kMaxTagBytes / 2 + 1, L'\u00E9'), 0, L"", &frame));
  // A reply body is the status and the text.
  const std::string text(kMaxFrameBody - kMinReplyBody, 'x');
  EXPECT_TRUE(EncodeReplyFrameUtf8(0, text, &frame));
  EXPECT_EQ(frame.size(), kFrameHeaderSize + kMaxFrameBody);
  EXPECT_FALSE(EncodeReplyFrameUtf8(0, text + "x", &frame));
  EXPECT_TRUE(frame.empty());
}

TEST(Endpoint, ValidatesNames) {
  struct Case {
    std::wstring_view name;
    bool valid;
  };
  const std::wstring longest(kMaxEndpointNameLength, L'x');
  const std::wstring tooLong(kMaxEndpointNameLength + 1, L'x');
  const Case cases[] = {
      {L"ZelvoAnalyticsRpcEndpoint", true},
      {L"a.b_c-D9", true},
      {L"...", true},
      {longest, true},
      {std::wstring_view(longest.c_str(), longest.size() - 1), true},
      {L"", false},
      {L".", false},
      {L"..", false},
      {tooLong, false},
      {L"a/b", false},
      {L"a\\b", false},
      {L"a b", false},
      {L"caf\u00E9", false},
      {std::wstring_view(L"a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name));
    EXPECT_EQ(IsValidEndpointName(c.name), c.valid);
    EXPECT_EQ(IsValidEndpointName(std::string_view(ToUtf8(c.name))), c.valid);
  }
}

TEST(Endpoint, ResolvesTheDirectoryAndAddresses) {
  EXPECT_EQ(EndpointDirectoryFrom("/tmp/x", "/run/user/1000"), "/tmp/x");
  EXPECT_EQ(EndpointDirectoryFrom("", "/run/user/1000"), "/run/user/1000/parlen");
  EXPECT_EQ(EndpointDirectoryFrom(nullptr, "/run/user/1000/"), "/run/user/1000/parlen");
  EXPECT_EQ(EndpointDirectoryFrom(nullptr, ""), "/run/parlen");
  EXPECT_EQ(EndpointDirectoryFrom(nullptr, nullptr), "/run/parlen");
  EXPECT_EQ(SocketPath("/run/parlen", "E"), "/run/parlen/E");
  EXPECT_EQ(PipeNameFrom("", "E"), "\\\\.\\pipe\\E");
  EXPECT_EQ(PipeNameFrom("test-1", "E"), "\\\\.\\pipe\\test-1.E");
}

}  // namespace
}  // namespace Zelvo::Parlen::Wire
