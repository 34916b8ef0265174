#include "rpc/wire.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Zelvo::Parlen::Wire {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr bool kUtf16 = sizeof(wchar_t) == 2;
// The code units of wchar_t as an unsigned type (wchar_t is signed on Linux).
using WideUnit = std::conditional_t<kUtf16, char16_t, char32_t>;

inline std::uint32_t Unit(wchar_t c) { return static_cast<WideUnit>(c); }

inline char* PutScalar(char* out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

constexpr std::size_t kBlock = 16;

// Copies whole blocks of ASCII code units from in to out, narrowing them, up to the first block
// that holds anything else; returns how many units it copied. Text is mostly ASCII (JSON
// documents), so this is the loop that matters for speed.
std::size_t NarrowAscii(const wchar_t* __restrict in, char* __restrict out, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen units at a time: any unit outside ASCII has a bit set above the lowest seven;
  // otherwise the units are packed down to bytes (saturation cannot change values below 0x80).
  const __m128i high = kUtf16 ? _mm_set1_epi16(static_cast<short>(0xFF80))
                              : _mm_set1_epi32(static_cast<int>(0xFFFFFF80u));
  const __m128i zero = _mm_setzero_si128();
  for (; i + kBlock <= n; i += kBlock) {
    const __m128i* p = reinterpret_cast<const __m128i*>(in + i);
    __m128i bytes;
    if (kUtf16) {
      const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(_mm_or_si128(a, b), high), zero)) !=
          0xFFFF) {
        break;
      }
      bytes = _mm_packus_epi16(a, b);
    } else {
      const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
      const __m128i c = _mm_loadu_si128(p + 2), d = _mm_loadu_si128(p + 3);
      const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(any, high), zero)) != 0xFFFF) break;
      bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
  }
  return i;
#else
  for (; i + kBlock <= n; i += kBlock) {
    std::uint32_t any = 0;
    for (std::size_t k = 0; k < kBlock; ++k) any |= Unit(in[i + k]);
    if (any >= 0x80) break;
    for (std::size_t k = 0; k < kBlock; ++k) out[i + k] = static_cast<char>(in[i + k]);
  }
  return i;
#endif
}

// Appends the UTF-8 form of text to *out. The text is converted a chunk at a time into a
// local buffer and appended from there, so the result's memory is written once instead of
// being zero-filled first.
void AppendUtf8(std::wstring_view text, std::string* out) {
  const wchar_t* in = text.data();
  const std::size_t n = text.size();
  constexpr std::size_t kChunk = 4096;
  // At most 4 bytes per unit, and one unit more when a surrogate pair ends past the chunk.
  char buffer[(kChunk + 1) * 4];
  out->reserve(out->size() + n);
  std::size_t i = 0;
  while (i < n) {
    char* o = buffer;
    const std::size_t stop = std::min(n, i + kChunk);
    while (i < stop) {
      const std::size_t run = NarrowAscii(in + i, o, stop - i);
      i += run;
      o += run;
      // A block with something else in it: one unit at a time, then blocks again.
      for (const std::size_t blockStop = std::min(stop, i + kBlock); i < blockStop;) {
        const std::uint32_t c = Unit(in[i++]);
        if (c < 0x80) {
          *o++ = static_cast<char>(c);
          continue;
        }
        char32_t cp;
        if (kUtf16) {
          if (c >= 0xD800 && c <= 0xDBFF && i < n && Unit(in[i]) >= 0xDC00 &&
              Unit(in[i]) <= 0xDFFF) {
            cp = 0x10000 + ((c - 0xD800) << 10) + (Unit(in[i]) - 0xDC00);
            ++i;
          } else if (c >= 0xD800 && c <= 0xDFFF) {
            cp = kReplacement;
          } else {
            cp = c;
          }
        } else {
          cp = (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? kReplacement : c;
        }
        o = PutScalar(o, cp);
      }
    }
    out->append(buffer, static_cast<std::size_t>(o - buffer));
  }
}

// Copies whole blocks of ASCII bytes from in to out, widening them, up to the first block
// that holds anything else; returns how many bytes it copied.
std::size_t WidenAscii(const unsigned char* __restrict in, wchar_t* __restrict out, std::size_t n) {
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    std::uint64_t a, b;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, in + i + 8, 8);
    if (((a | b) & 0x8080808080808080ull) != 0) break;
    for (std::size_t k = 0; k < kBlock; ++k) out[i + k] = static_cast<wchar_t>(in[i + k]);
  }
  return i;
}

inline wchar_t* PutWide(wchar_t* out, char32_t cp) {
  if (kUtf16 && cp >= 0x10000) {
    cp -= 0x10000;
    *out++ = static_cast<wchar_t>(0xD800 + (cp >> 10));
    *out++ = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  } else {
    *out++ = static_cast<wchar_t>(cp);
  }
  return out;
}

}  // namespace

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  AppendUtf8(text, &out);
  return out;
}

std::wstring FromUtf8(std::string_view text) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Every byte gives at most one code unit (a 4-byte sequence gives two UTF-16 units). The
  // text is decoded a chunk at a time into a local buffer and appended from there, so the
  // result's memory is written once instead of being zero-filled first.
  std::wstring out;
  out.reserve(n);
  constexpr std::size_t kChunk = 4096;
  wchar_t buffer[kChunk + kBlock + 2];
  std::size_t i = 0;
  while (i < n) {
    wchar_t* o = buffer;
    while (i < n && o < buffer + kChunk) {
      const std::size_t room = static_cast<std::size_t>(buffer + kChunk - o);
      const std::size_t run = WidenAscii(s + i, o, std::min(n - i, room));
      i += run;
      o += run;
      if (o >= buffer + kChunk) break;
      for (const std::size_t stop = std::min(n, i + kBlock); i < stop;) {
        const unsigned char b0 = s[i];
        if (b0 < 0x80) {
          *o++ = static_cast<wchar_t>(b0);
          ++i;
          continue;
        }
        // Well-formed sequences (Unicode table 3-7): the lead byte fixes how many continuation
        // bytes follow and the range of the first one.
        int need;
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
          need = 1;
          cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
          need = 2;
          cp = b0 & 0x0F;
          if (b0 == 0xE0) lo = 0xA0;
          if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
          need = 3;
          cp = b0 & 0x07;
          if (b0 == 0xF0) lo = 0x90;
          if (b0 == 0xF4) hi = 0x8F;
        } else {
          *o++ = static_cast<wchar_t>(kReplacement);
          ++i;
          continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
          if (j >= n || s[j] < lo || s[j] > hi) {
            ok = false;
            break;
          }
          cp = (cp << 6) | (s[j] & 0x3F);
          lo = 0x80;
          hi = 0xBF;
        }
        // On failure the maximal subpart (lead byte and the continuation bytes that fitted) is
        // replaced by one U+FFFD and decoding resumes at the byte that did not fit.
        o = PutWide(o, ok ? cp : kReplacement);
        i = j;
      }
    }
    out.append(buffer, static_cast<std::size_t>(o - buffer));
  }
  return out;
}

bool DecodeRequest(std::string_view body, RequestView* out) {
  if (body.size() < kMinRequestBody) return false;
  const std::size_t tagLength = GetUint16(body.data());
  if (body.size() - kMinRequestBody < tagLength) return false;
  out->tag = body.substr(2, tagLength);
  out->flags = GetUint32(body.data() + 2 + tagLength);
  out->command = body.substr(kMinRequestBody + tagLength);
  return true;
}

bool DecodeReply(std::string_view body, ReplyView* out) {
  if (body.size() < kMinReplyBody) return false;
  out->status = static_cast<std::int32_t>(GetUint32(body.data()));
  out->text = body.substr(kMinReplyBody);
  return true;
}

namespace {

// Writes the length header of a frame whose body has been appended to *frame, or empties the
// frame when the body is too long.
bool FinishFrame(std::string* frame) {
  const std::size_t body = frame->size() - kFrameHeaderSize;
  if (body > kMaxFrameBody) {
    frame->clear();
    frame->shrink_to_fit();
    return false;
  }
  PutUint32(frame->data(), static_cast<std::uint32_t>(body));
  return true;
}

// Starts a request frame: header room and the tag with its length.
template <typename AppendTag>
bool StartRequest(std::string* frame, AppendTag appendTag) {
  frame->assign(kFrameHeaderSize + 2, '\0');
  appendTag();
  const std::size_t tagLength = frame->size() - kFrameHeaderSize - 2;
  if (tagLength > kMaxTagBytes) {
    frame->clear();
    return false;
  }
  PutUint16(frame->data() + kFrameHeaderSize, static_cast<std::uint16_t>(tagLength));
  return true;
}

void AppendUint32(std::string* frame, std::uint32_t v) {
  char bytes[4];
  PutUint32(bytes, v);
  frame->append(bytes, 4);
}

}  // namespace

bool EncodeRequestFrame(std::wstring_view tag, std::uint32_t flags, std::wstring_view command,
                        std::string* frame) {
  // Each code unit takes at least one byte, so a longer command cannot fit; refuse it before
  // converting it.
  if (command.size() > kMaxFrameBody || tag.size() > kMaxTagBytes) {
    frame->clear();
    return false;
  }
  if (!StartRequest(frame, [&] { AppendUtf8(tag, frame); })) return false;
  AppendUint32(frame, flags);
  AppendUtf8(command, frame);
  return FinishFrame(frame);
}

bool EncodeRequestFrameUtf8(std::string_view tag, std::uint32_t flags, std::string_view command,
                            std::string* frame) {
  if (command.size() > kMaxFrameBody || tag.size() > kMaxTagBytes) {
    frame->clear();
    return false;
  }
  if (!StartRequest(frame, [&] { frame->append(tag); })) return false;
  AppendUint32(frame, flags);
  frame->append(command);
  return FinishFrame(frame);
}

bool EncodeReplyFrame(std::int32_t status, std::wstring_view text, std::string* frame) {
  if (text.size() > kMaxFrameBody) {
    frame->clear();
    return false;
  }
  frame->assign(kFrameHeaderSize, '\0');
  AppendUint32(frame, static_cast<std::uint32_t>(status));
  AppendUtf8(text, frame);
  return FinishFrame(frame);
}

bool EncodeReplyFrameUtf8(std::int32_t status, std::string_view text, std::string* frame) {
  if (text.size() > kMaxFrameBody) {
    frame->clear();
    return false;
  }
  frame->assign(kFrameHeaderSize, '\0');
  AppendUint32(frame, static_cast<std::uint32_t>(status));
  frame->append(text);
  return FinishFrame(frame);
}

}  // namespace Zelvo::Parlen::Wire
