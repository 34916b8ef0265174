// The one UTF-8 layer of the tree: conversions between UTF-8 bytes and wide text (UTF-16 code
// units where wchar_t has 16 bits, as on Windows; code points where it has 32, as on Linux).
//
// Two policies for what is not well-formed:
//  - strict (DecodeUtf8, EncodeUtf8): the conversion fails. For text whose every byte must be
//    meant: JSON documents, command lines, files.
//  - replacing (DecodeUtf8Replacing, EncodeUtf8Replacing): each maximal ill-formed subpart of
//    UTF-8 (Unicode 3.9, "U+FFFD substitution of maximal subparts"), and each unit that is no
//    character (an unpaired surrogate, a value above U+10FFFF), becomes U+FFFD. For text that
//    crosses the wire, which must arrive whatever it holds.
// Well-formed means Unicode's table 3-7: no stray or missing continuation byte, no overlong
// form, no encoded surrogate, nothing above U+10FFFF.
#ifndef ZELVO_TEXT_UTF8_H_
#define ZELVO_TEXT_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace Zelvo::Text {

// Replaces *out with the wide form of in; false (and *out unspecified) when in is not
// well-formed UTF-8.
bool DecodeUtf8(std::string_view in, std::wstring* out);
// The wide form of in, each ill-formed subpart replaced by U+FFFD.
std::wstring DecodeUtf8Replacing(std::string_view in);

// Replaces *out with the UTF-8 form of in; false (and *out unspecified) when a unit is no
// character.
bool EncodeUtf8(std::wstring_view in, std::string* out);
// The UTF-8 form of in, each unit that is no character replaced by U+FFFD; the second form
// appends to *out.
std::string EncodeUtf8Replacing(std::wstring_view in);
void AppendUtf8Replacing(std::wstring_view in, std::string* out);

// The length of the well-formed sequence at the start of text and its code point in *cp; 0
// when text is empty or starts with anything else. For callers that treat ill-formed bytes one
// by one (an escaper for a terminal).
std::size_t DecodeSequence(std::string_view text, char32_t* cp) noexcept;

// An upper bound of the length of text in UTF-8 as the replacing encoding writes it, counted
// without looking at neighbours: one byte per unit, one more from U+0080, one more from U+0800,
// one more again for a UTF-32 code point from U+10000. A UTF-16 surrogate pair so counts 3 + 3
// for its 4 bytes; a unit that is no character counts as U+FFFD, 3 bytes.
std::size_t Utf8LengthBound(std::wstring_view text) noexcept;

// The length of text in UTF-16 code units: a code point above U+FFFF counts two.
std::size_t Utf16Length(std::wstring_view text) noexcept;

}  // namespace Zelvo::Text

#endif  // ZELVO_TEXT_UTF8_H_
