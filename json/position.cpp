/*
 * Reads the number after "at offset " in the parser's message, walks the text up to that point
 * counting line breaks and columns, and puts the result in front of the message's own explanation.
 */
#include "json/position.h"

#include <algorithm>
#include <cstdlib>

namespace Zelvo::Analytics::Json {

std::string SyntaxErrorAt(std::wstring_view text, const std::string& parserMessage) {
  constexpr std::string_view kOffset = "at offset ";
  const std::size_t at = parserMessage.find(kOffset);
  if (at == std::string::npos) return parserMessage;
  std::size_t offset = std::strtoull(parserMessage.c_str() + at + kOffset.size(), nullptr, 10);
  // An offset beyond the end is cut to the text's length, so the loop below stays inside text.
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == L'\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  const std::size_t colon = parserMessage.find(": ", at);
  const std::string what =
      colon == std::string::npos ? parserMessage : parserMessage.substr(colon + 2);
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
}

}  // namespace Zelvo::Analytics::Json
