// The Parlen RPC wire format (docs/protocol.md): frame lengths, request and reply bodies, and
// the conversion between the wide text of the API and the UTF-8 text on the wire.
//
// Shared by the client library, the service and the test server. Nothing here does I/O or
// throws except std::bad_alloc.
#ifndef ZELVO_PARLEN_RPC_WIRE_H_
#define ZELVO_PARLEN_RPC_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Zelvo::Parlen::Wire {

// Every message is a 4-byte little-endian body length, then the body.
constexpr std::size_t kFrameHeaderSize = 4;
// The largest body a peer may send; a receiver that reads a larger length closes the
// connection without reading on.
constexpr std::uint32_t kMaxFrameBody = 64u * 1024u * 1024u;
// The tag of a request is prefixed by a 2-byte length, so it holds at most this many bytes.
constexpr std::size_t kMaxTagBytes = 0xFFFF;
// The smallest well-formed bodies: an empty tag and the flags; a status.
constexpr std::size_t kMinRequestBody = 2 + 4;
constexpr std::size_t kMinReplyBody = 4;

// Wide text (UTF-16 where wchar_t has 2 bytes, UTF-32 where it has 4) to UTF-8. An unpaired
// surrogate, or a UTF-32 value that is no Unicode scalar value, becomes U+FFFD.
std::string ToUtf8(std::wstring_view text);
// UTF-8 to wide text. Each maximal ill-formed subsequence becomes one U+FFFD (the replacement
// practice the Unicode standard recommends), so the result is always valid wide text.
std::wstring FromUtf8(std::string_view text);

// Little-endian fields.
inline void PutUint16(char* out, std::uint16_t v) {
  out[0] = static_cast<char>(v & 0xFF);
  out[1] = static_cast<char>(v >> 8);
}
inline void PutUint32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline std::uint16_t GetUint16(const char* in) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(in[0]) |
                                    (static_cast<unsigned char>(in[1]) << 8));
}
inline std::uint32_t GetUint32(const char* in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// A request body split into its fields. The views point into the body they were decoded
// from; tag and command are the UTF-8 bytes as received (not yet checked: FromUtf8 repairs).
struct RequestView {
  std::string_view tag;
  std::uint32_t flags = 0;
  std::string_view command;
};
// A reply body split into its fields; text as received.
struct ReplyView {
  std::int32_t status = 0;
  std::string_view text;
};

// Splits a request body (without its length header). False when the body is shorter than
// its fixed fields or its tag length runs past the end.
bool DecodeRequest(std::string_view body, RequestView* out);
// Splits a reply body (without its length header). False when it is shorter than 4 bytes.
bool DecodeReply(std::string_view body, ReplyView* out);

// Whole frames, length header included, ready to be written in one piece. They replace
// *frame and return false (leaving *frame empty) when the tag is longer than kMaxTagBytes
// or the body would be longer than kMaxFrameBody.
bool EncodeRequestFrame(std::wstring_view tag, std::uint32_t flags, std::wstring_view command,
                        std::string* frame);
bool EncodeRequestFrameUtf8(std::string_view tag, std::uint32_t flags, std::string_view command,
                            std::string* frame);
bool EncodeReplyFrame(std::int32_t status, std::wstring_view text, std::string* frame);
bool EncodeReplyFrameUtf8(std::int32_t status, std::string_view text, std::string* frame);

}  // namespace Zelvo::Parlen::Wire

#endif  // ZELVO_PARLEN_RPC_WIRE_H_
