// The JSON document layer of the analytics library: objects, arrays and values over wide
// strings (UTF-16 on Windows, UTF-32 on Linux), strict parsing and compact writing.
//
// Every document the library reads or writes passes through these classes. Values are plain
// value types: copying copies the whole tree, moving leaves the source null (a moved-from
// array or object is empty). Nothing here is synchronised: the caller serialises writes, and
// concurrent reads of one unchanged tree are safe (no const operation changes hidden state).
//
// Failures throw JsonException with one of the kJson* codes below; running out of memory
// stays std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Zelvo::Analytics::Json {

enum class JsonValueType : std::uint8_t { Null, Boolean, Number, String, Array, Object };

// Failure codes carried by JsonException. They look like HRESULTs of a facility of our own
// (severity bit set), so they can never be confused with a success value.
inline constexpr std::int32_t kJsonParseError = static_cast<std::int32_t>(0x8A5A0001u);
inline constexpr std::int32_t kJsonWrongKind = static_cast<std::int32_t>(0x8A5A0002u);
inline constexpr std::int32_t kJsonMissingMember = static_cast<std::int32_t>(0x8A5A0003u);
inline constexpr std::int32_t kJsonIndexOutOfRange = static_cast<std::int32_t>(0x8A5A0004u);
inline constexpr std::int32_t kJsonTooDeep = static_cast<std::int32_t>(0x8A5A0005u);

// Deepest nesting of arrays and objects that parsing accepts; deeper text fails with
// kJsonTooDeep, so no input can exhaust the stack.
inline constexpr int kJsonMaxDepth = 512;

class JsonException : public std::runtime_error {
 public:
  JsonException(std::int32_t code, const std::string& message);
  std::int32_t Code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};

class JsonValue;

class JsonArray {
 public:
  using const_iterator = std::vector<JsonValue>::const_iterator;

  JsonArray() noexcept = default;

  // Throws kJsonParseError / kJsonTooDeep, or kJsonWrongKind for valid text of another kind.
  static JsonArray Parse(std::wstring_view text);

  void Append(JsonValue value);
  std::uint32_t Size() const noexcept { return static_cast<std::uint32_t>(items_.size()); }
  // Throws kJsonIndexOutOfRange for an index at or past Size().
  const JsonValue& GetAt(std::uint32_t index) const;
  JsonValue& GetAt(std::uint32_t index);
  void Reserve(std::size_t n) { items_.reserve(n); }
  void Clear() noexcept { items_.clear(); }

  std::wstring Stringify() const;
  void StringifyTo(std::wstring& out) const;

  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }

 private:
  friend class JsonParser;
  std::vector<JsonValue> items_;
};

class JsonObject {
 public:
  // One member: .first is the name, .second the value.
  using Member = std::pair<std::wstring, JsonValue>;
  using const_iterator = std::vector<Member>::const_iterator;

  JsonObject() noexcept = default;
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept = default;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept = default;
  ~JsonObject() = default;

  // Throws kJsonParseError / kJsonTooDeep, or kJsonWrongKind for valid text of another kind.
  static JsonObject Parse(std::wstring_view text);
  // True and the object, or false and *out without members (bad text or not an object).
  // Out of memory still throws.
  static bool TryParse(std::wstring_view text, JsonObject* out);

  // Adds the member at the end, or replaces the value of a present one in place.
  void SetNamedValue(std::wstring name, JsonValue value);
  // Removes the member if present (the others keep their order); true when it was.
  bool Remove(std::wstring_view name);
  std::uint32_t Size() const noexcept { return static_cast<std::uint32_t>(members_.size()); }
  void Reserve(std::size_t n) { members_.reserve(n); }
  void Clear() noexcept;

  bool HasKey(std::wstring_view name) const noexcept { return find(name) >= 0; }
  // nullptr when absent; a JSON null member gives a value of kind Null.
  const JsonValue* Lookup(std::wstring_view name) const noexcept;
  JsonValue* Lookup(std::wstring_view name) noexcept;

  // Each throws kJsonMissingMember when absent, kJsonWrongKind when of another kind.
  const std::wstring& GetNamedString(std::wstring_view name) const;
  bool GetNamedBoolean(std::wstring_view name) const;
  double GetNamedNumber(std::wstring_view name) const;
  const JsonObject& GetNamedObject(std::wstring_view name) const;
  const JsonArray& GetNamedArray(std::wstring_view name) const;

  std::wstring Stringify() const;
  void StringifyTo(std::wstring& out) const;

  // Members in insertion order.
  const_iterator begin() const noexcept { return members_.begin(); }
  const_iterator end() const noexcept { return members_.end(); }

 private:
  friend class JsonParser;
  struct Index;
  struct IndexDeleter {
    void operator()(Index* index) const noexcept;
  };

  // Position of the member, or -1.
  std::ptrdiff_t find(std::wstring_view name) const noexcept;
  const JsonValue& named(std::wstring_view name) const;
  // Appends without looking for a present member of that name.
  void appendNew(Member&& member);
  void rebuildIndex();

  std::vector<Member> members_;
  // Hash index of the member names, present only once the object has grown past a handful
  // of members; small objects are searched linearly.
  std::unique_ptr<Index, IndexDeleter> index_;
};

class JsonValue {
 public:
  JsonValue() noexcept : type_(JsonValueType::Null) { u_.number = 0; }
  JsonValue(JsonObject object) noexcept;  // NOLINT: an object passes as a value
  JsonValue(JsonArray array) noexcept;    // NOLINT: an array passes as a value
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept { moveFrom(other); }
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue() { destroy(); }

  static JsonValue CreateNullValue() noexcept { return JsonValue(); }
  static JsonValue CreateBooleanValue(bool b) noexcept;
  // Any double; a NaN or infinity is written as null by Stringify.
  static JsonValue CreateNumberValue(double d) noexcept;
  static JsonValue CreateStringValue(std::wstring s) noexcept;

  // Parses one JSON text of any kind. Throws kJsonParseError (the message gives the offset
  // in code units) or kJsonTooDeep.
  static JsonValue Parse(std::wstring_view text);
  // As Parse, but reports bad text by returning false; *out is then null. Out of memory
  // still throws.
  static bool TryParse(std::wstring_view text, JsonValue* out);

  JsonValueType ValueType() const noexcept { return type_; }
  bool IsNull() const noexcept { return type_ == JsonValueType::Null; }

  // Each throws kJsonWrongKind unless the value is of that kind.
  bool GetBoolean() const;
  double GetNumber() const;
  const std::wstring& GetString() const;
  const JsonArray& GetArray() const;
  JsonArray& GetArray();
  const JsonObject& GetObject() const;
  JsonObject& GetObject();

  // Compact JSON text; a string value gives its literal with the quotes.
  std::wstring Stringify() const;
  // Appends the same text to out.
  void StringifyTo(std::wstring& out) const;

 private:
  friend class JsonParser;

  void destroy() noexcept;
  void moveFrom(JsonValue& other) noexcept;
  void copyFrom(const JsonValue& other);
  [[noreturn]] void throwWrongKind(JsonValueType wanted) const;

  // The containers live inside the value itself, so a value costs no allocation of its own.
  union Storage {
    Storage() noexcept {}
    ~Storage() {}
    bool boolean;
    double number;
    std::wstring string;
    JsonArray array;
    JsonObject object;
  } u_;
  JsonValueType type_;
};

// Appends the JSON string literal (with quotes, escaped as Stringify does) of text to out.
void AppendQuoted(std::wstring& out, std::wstring_view text);

// --- inline definitions ----------------------------------------------------------------

inline JsonValue::JsonValue(JsonObject object) noexcept : type_(JsonValueType::Object) {
  new (&u_.object) JsonObject(std::move(object));
}

inline JsonValue::JsonValue(JsonArray array) noexcept : type_(JsonValueType::Array) {
  new (&u_.array) JsonArray(std::move(array));
}

inline JsonValue::JsonValue(const JsonValue& other) : type_(JsonValueType::Null) {
  u_.number = 0;
  copyFrom(other);
}

inline JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    // other may live inside this value (v = std::move(v.GetArray().GetAt(0))): take it out
    // before the old tree goes.
    JsonValue taken(std::move(other));
    destroy();
    moveFrom(taken);
  }
  return *this;
}

inline void JsonValue::moveFrom(JsonValue& other) noexcept {
  switch (other.type_) {
    case JsonValueType::String:
      new (&u_.string) std::wstring(std::move(other.u_.string));
      other.u_.string.~basic_string();
      break;
    case JsonValueType::Array:
      new (&u_.array) JsonArray(std::move(other.u_.array));
      other.u_.array.~JsonArray();
      break;
    case JsonValueType::Object:
      new (&u_.object) JsonObject(std::move(other.u_.object));
      other.u_.object.~JsonObject();
      break;
    case JsonValueType::Boolean:
      u_.boolean = other.u_.boolean;
      break;
    default:
      u_.number = other.u_.number;
      break;
  }
  type_ = other.type_;
  other.type_ = JsonValueType::Null;
  other.u_.number = 0;
}

inline void JsonValue::destroy() noexcept {
  switch (type_) {
    case JsonValueType::String:
      u_.string.~basic_string();
      break;
    case JsonValueType::Array:
      u_.array.~JsonArray();
      break;
    case JsonValueType::Object:
      u_.object.~JsonObject();
      break;
    default:
      break;
  }
  type_ = JsonValueType::Null;
}

inline JsonValue JsonValue::CreateBooleanValue(bool b) noexcept {
  JsonValue v;
  v.type_ = JsonValueType::Boolean;
  v.u_.boolean = b;
  return v;
}

inline JsonValue JsonValue::CreateNumberValue(double d) noexcept {
  JsonValue v;
  v.type_ = JsonValueType::Number;
  v.u_.number = d;
  return v;
}

inline JsonValue JsonValue::CreateStringValue(std::wstring s) noexcept {
  JsonValue v;
  new (&v.u_.string) std::wstring(std::move(s));
  v.type_ = JsonValueType::String;
  return v;
}

inline bool JsonValue::GetBoolean() const {
  if (type_ != JsonValueType::Boolean) throwWrongKind(JsonValueType::Boolean);
  return u_.boolean;
}

inline double JsonValue::GetNumber() const {
  if (type_ != JsonValueType::Number) throwWrongKind(JsonValueType::Number);
  return u_.number;
}

inline const std::wstring& JsonValue::GetString() const {
  if (type_ != JsonValueType::String) throwWrongKind(JsonValueType::String);
  return u_.string;
}

inline const JsonArray& JsonValue::GetArray() const {
  if (type_ != JsonValueType::Array) throwWrongKind(JsonValueType::Array);
  return u_.array;
}

inline JsonArray& JsonValue::GetArray() {
  if (type_ != JsonValueType::Array) throwWrongKind(JsonValueType::Array);
  return u_.array;
}

inline const JsonObject& JsonValue::GetObject() const {
  if (type_ != JsonValueType::Object) throwWrongKind(JsonValueType::Object);
  return u_.object;
}

inline JsonObject& JsonValue::GetObject() {
  if (type_ != JsonValueType::Object) throwWrongKind(JsonValueType::Object);
  return u_.object;
}

inline void JsonArray::Append(JsonValue value) { items_.push_back(std::move(value)); }

inline const JsonValue* JsonObject::Lookup(std::wstring_view name) const noexcept {
  std::ptrdiff_t i = find(name);
  return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].second;
}

inline JsonValue* JsonObject::Lookup(std::wstring_view name) noexcept {
  std::ptrdiff_t i = find(name);
  return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].second;
}

}  // namespace Zelvo::Analytics::Json
