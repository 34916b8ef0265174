// The JSON the views' data endpoints answer with, written straight from UTF-8 texts as the
// databases hold them. Every text comes out as a JSON string that a browser reads back as the
// same characters: ill-formed UTF-8 becomes U+FFFD, control characters and the characters
// that mean something to HTML (< > &) are \u escapes, so a response is safe even if it were
// ever read as markup.
#ifndef ZELVO_DASHBOARD_JSON_WRITER_H_
#define ZELVO_DASHBOARD_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace Zelvo {
namespace Dashboard {

// Appends text to out as one JSON string (quotes included). At most maxBytes of text are
// written (cut at a character's boundary); the cut is reported by the return value.
bool AppendJsonString(std::string_view text, std::string* out,
                      std::size_t maxBytes = std::string_view::npos);

// A JSON document written in order: objects and arrays opened and closed by the caller,
// commas put in by the writer.
class JsonWriter {
 public:
  JsonWriter& BeginObject() { return Open('{'); }
  JsonWriter& EndObject() { return Close('}'); }
  JsonWriter& BeginArray() { return Open('['); }
  JsonWriter& EndArray() { return Close(']'); }
  // An object member's name; its value follows.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view text);
  // A text cut at maxBytes; a cut one is followed by the member NAME_cut: true when this is an
  // object member named NAME.
  JsonWriter& Text(std::string_view text, std::size_t maxBytes);
  JsonWriter& Number(std::int64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  const std::string& Document() const noexcept { return out_; }

 private:
  JsonWriter& Open(char c);
  JsonWriter& Close(char c);
  void Separate();
  std::string out_;
  std::string lastKey_;
  bool first_ = true;
  bool afterKey_ = false;
};

}  // namespace Dashboard
}  // namespace Zelvo

#endif  // ZELVO_DASHBOARD_JSON_WRITER_H_
