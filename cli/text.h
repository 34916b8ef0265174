// Text for the terminal: escaping what a peer wrote, trimming. Conversions between UTF-8 and
// wide text are text/utf8.h's.
#ifndef ZELVO_CLI_TEXT_H_
#define ZELVO_CLI_TEXT_H_

#include <string>
#include <string_view>

namespace Zelvo {
namespace Cli {

// Text for a terminal. Every text the tool prints that it did not write itself (what the
// service answered, what its database holds) goes through here, so that no peer can steer
// the terminal or disguise a line: C0 controls (newline included), DEL and bytes that are no
// part of well-formed UTF-8 become \xNN; C1 controls (U+0080 to U+009F) and the bidirectional
// controls (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) become \u{XXXX}. Everything
// else is kept as it is.
//
// kJson is for JSON text that the tool passes on (events --json): the same characters become
// JSON escapes (\u001b, \u202e), which read back as the very same text inside a JSON string,
// and a byte that is no UTF-8 becomes \ufffd.
enum class EscapeStyle { kText, kJson };
std::string Printable(std::string_view utf8, EscapeStyle style = EscapeStyle::kText);
std::string Printable(std::wstring_view text);

// Removes white space (blank, tab, CR, LF) at both ends.
std::string_view Trim(std::string_view text);

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_TEXT_H_
