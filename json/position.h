// Where in a text the parser stopped, as a person looks for it: line and column.
#ifndef ZELVO_JSON_POSITION_H_
#define ZELVO_JSON_POSITION_H_

#include <string>
#include <string_view>

namespace Zelvo::Analytics::Json {

// The parser's message for text ("JSON text is invalid at offset N: WHAT") as
// "line L, column C: WHAT", lines and columns counted from 1 in characters; the message as it
// is when it names no offset.
std::string SyntaxErrorAt(std::wstring_view text, const std::string& parserMessage);

}  // namespace Zelvo::Analytics::Json

#endif  // ZELVO_JSON_POSITION_H_
