// Arbitrary bytes into the JSON parser, read two ways: as UTF-8 text (when it is valid
// UTF-8) and as raw wide units. For every accepted document, writing it, parsing what was
// written and writing again must give the same text, and that text must be valid Unicode.
// The pooled document must give the same verdict and write the same text as the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json/document.h"
#include "json/json.h"
#include "text/utf8.h"

namespace {

using Zelvo::Analytics::Json::JsonObject;
using Zelvo::Analytics::Json::JsonValue;
using Zelvo::Analytics::Json::JsonValueType;

void Check(bool condition) {
  if (!condition) std::abort();
}

void Exercise(std::wstring_view text) {
  // One document for every input, as the library keeps one per thread.
  static Zelvo::Analytics::Json::JsonDocument doc;
  const bool parsed = doc.Parse(text);
  JsonValue value;
  if (!JsonValue::TryParse(text, &value)) {
    Check(value.IsNull());
    Check(!parsed && doc.Root().IsNull());
    return;
  }
  Check(parsed);
  std::wstring first = value.Stringify();
  Check(doc.Root().Stringify() == first);
  std::string utf8;
  Check(Zelvo::Text::EncodeUtf8(first, &utf8));

  JsonValue again;
  Check(JsonValue::TryParse(first, &again));
  Check(again.Stringify() == first);

  JsonValue copy = value;
  std::wstring appended = L"[";
  copy.StringifyTo(appended);
  Check(appended.compare(1, std::wstring::npos, first) == 0);

  JsonObject object;
  bool isObject = JsonObject::TryParse(text, &object);
  Check(isObject == (value.ValueType() == JsonValueType::Object));
  if (isObject) Check(object.Stringify() == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  if (Zelvo::Text::DecodeUtf8(std::string_view(reinterpret_cast<const char*>(data), size), &text)) {
    Exercise(text);
  }
  std::wstring units(size / sizeof(wchar_t), L'\0');
  if (!units.empty()) std::memcpy(&units[0], data, units.size() * sizeof(wchar_t));
  Exercise(units);
  return 0;
}
