// Texts the fleet's formats write and check alike: a JSON string of UTF-8 text, and the
// service's UTC time.
#ifndef ZELVO_PROTOCOL_JSON_TEXT_H_
#define ZELVO_PROTOCOL_JSON_TEXT_H_

#include <string>
#include <string_view>

namespace Zelvo::Analytics::Protocol {

// Appends utf8 as a JSON string literal, byte for byte: only the quote, the backslash and
// control characters are escaped.
void AppendJsonText(std::string* out, std::string_view utf8);

// Whether t is "2024-01-31T17:45:02Z", the service's own form of a UTC time, which
// PostgreSQL reads as a timestamptz.
bool IsUtcTimeText(std::string_view t);

}  // namespace Zelvo::Analytics::Protocol

#endif  // ZELVO_PROTOCOL_JSON_TEXT_H_
