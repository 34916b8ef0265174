/*
 * Writes UTF-8 text as a quoted JSON string and checks the layout of a UTC time, in two functions
 * that share no state.
 */
#include "protocol/json_text.h"

namespace Zelvo::Analytics::Protocol {

void AppendJsonText(std::string* out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out += '"';
  // Start of the bytes not yet copied; plain bytes are appended in one piece when an escape or the
  // end is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Unsigned, since UTF-8 bytes from 0x80 up could be negative as char and pass for control
    // characters.
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(utf8.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        *out += "\\u00";
        *out += kHex[c >> 4];
        *out += kHex[c & 0xF];
    }
  }
  out->append(utf8.data() + run, utf8.size() - run);
  *out += '"';
}

bool IsUtcTimeText(std::string_view t) {
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (kForm[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kForm[i]) return false;
  }
  return true;
}

}  // namespace Zelvo::Analytics::Protocol
