/*
 * Builds a JSON document by appending to one string as the calls come in. Two flags replace a
 * stack of open containers: first_ says that no comma is due yet, afterKey_ that the next value
 * belongs to a name just written. Keys and values alike pass through Separate, which reads and
 * updates both. Matching each opening with its closing is left to the caller.
 */
#include "dashboard/json_writer.h"

#include <cmath>
#include <cstdio>

#include "text/utf8.h"

namespace Zelvo {
namespace Dashboard {

namespace {

void AppendEscape(char32_t c, std::string* out) {
  // Six characters and the terminator fit, as Escaped selects nothing above U+2029.
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
  *out += buffer;
}

// Whether c is written as a \u escape rather than as itself.
bool Escaped(char32_t c) {
  return c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&' || (c >= 0x80 && c < 0xa0) ||
         c == 0x2028 || c == 0x2029;
}

}  // namespace

bool AppendJsonString(std::string_view text, std::string* out, std::size_t maxBytes) {
  *out += '"';
  bool cut = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // Tested only where a character starts, so none is split.
    if (i >= maxBytes) {
      cut = true;
      break;
    }
    char32_t c = 0;
    std::size_t length = Text::DecodeSequence(text.substr(i), &c);
    // Each undecodable byte yields one replacement character, and the loop still advances.
    if (length == 0) {
      *out += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"') {
      *out += "\\\"";
    } else if (c == '\\') {
      *out += "\\\\";
    } else if (Escaped(c)) {
      AppendEscape(c, out);
    } else {
      out->append(text.data() + i, length);
    }
    i += length;
  }
  *out += '"';
  return cut;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  Separate();
  AppendJsonString(name, &out_);
  out_ += ':';
  lastKey_ = name;
  afterKey_ = true;
  return *this;
}

void JsonWriter::Separate() {
  // A value after its name takes no comma; Key already placed it.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

JsonWriter& JsonWriter::Open(char c) {
  Separate();
  out_ += c;
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::Close(char c) {
  out_ += c;
  // The closed container is itself an element of the outer one, so a comma is due next.
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  Separate();
  AppendJsonString(text, &out_);
  return *this;
}

JsonWriter& JsonWriter::Text(std::string_view text, std::size_t maxBytes) {
  // Copied first, because Separate clears afterKey_ and Key overwrites lastKey_. Array elements
  // have no name, so their cut goes unmarked.
  const std::string key = afterKey_ ? lastKey_ : std::string();
  Separate();
  const bool cut = AppendJsonString(text, &out_, maxBytes);
  if (cut && !key.empty()) Key(key + "_cut").Bool(true);
  return *this;
}

JsonWriter& JsonWriter::Number(std::int64_t value) {
  Separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  Separate();
  // JSON has no NaN or infinity.
  if (!std::isfinite(value)) {
    out_ += "null";
    return *this;
  }
  char buffer[32];
  // 17 significant digits restore the same double.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  out_ += buffer;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

}  // namespace Dashboard
}  // namespace Zelvo
