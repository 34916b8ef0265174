// A parsed JSON text for reading: every node, name and decoded string of the document in one
// memory pool, read through views.
//
// JsonDocument is what the library, the service and the CLI read JSON with when they do not
// change it. Parsing fills the document's pool; parsing again (or Clear) starts the pool over
// without giving its memory back, so a document kept for the next text parses without
// allocating once its pool has grown to the size of the texts it sees.
//
// Strings without escapes are views into the parsed text itself; strings with escapes are
// decoded into the pool. The text must therefore stay alive and unchanged while the document
// (or any view taken from it) is read. Nodes, members and views stay valid until the
// document is parsed again, cleared or destroyed.
//
// The same parser serves JsonValue::Parse: its verdicts, limits and failures are those of
// docs/json.md, and a node writes exactly the text that the JsonValue of the same text writes.
// Nothing is synchronised: one document is used by one thread at a time.
#ifndef ZELVO_JSON_DOCUMENT_H_
#define ZELVO_JSON_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace Zelvo::Analytics::Json {

class JsonMember;

// One value of a parsed document: a handle of 16 bytes, copied freely.
class JsonNode {
 public:
  JsonNode() noexcept : size_(0), type_(JsonValueType::Null) { u_.number = 0; }

  JsonValueType ValueType() const noexcept { return type_; }
  bool IsNull() const noexcept { return type_ == JsonValueType::Null; }
  bool IsString() const noexcept { return type_ == JsonValueType::String; }
  bool IsObject() const noexcept { return type_ == JsonValueType::Object; }
  bool IsArray() const noexcept { return type_ == JsonValueType::Array; }

  // Each throws kJsonWrongKind unless the node is of that kind.
  bool GetBoolean() const;
  double GetNumber() const;
  std::wstring_view GetString() const;

  // Elements of an array or members of an object; 0 for any other kind.
  std::uint32_t Size() const noexcept { return IsArray() || IsObject() ? size_ : 0; }

  // Arrays. GetAt throws kJsonWrongKind for another kind, kJsonIndexOutOfRange past Size().
  const JsonNode& GetAt(std::uint32_t index) const;
  const JsonNode* ElementsBegin() const noexcept;
  const JsonNode* ElementsEnd() const noexcept { return ElementsBegin() + Size(); }

  // Objects: the members in the order of the text; a repeated name keeps its first place
  // and its last value, as JsonObject has it. Lookup gives nullptr when the name is absent
  // or the node is no object; a JSON null member gives a node of kind Null.
  const JsonNode* Lookup(std::wstring_view name) const noexcept;
  bool HasKey(std::wstring_view name) const noexcept { return Lookup(name) != nullptr; }
  const JsonMember* MembersBegin() const noexcept;
  const JsonMember* MembersEnd() const noexcept;

  // The text of an array or object exactly as it stood in the parsed text, from its opening
  // bracket to its closing one; empty for any other kind.
  std::wstring_view SourceText() const noexcept;
  // True for an array or object whose Stringify is exactly its SourceText(): text without
  // white space between its tokens, escapes only of the forms the writer writes, numbers in
  // the writer's form and no repeated member names. Writing it is then a copy.
  bool WritesAsParsed() const noexcept;

  // Compact JSON text, the same as Stringify of the JsonValue of the same text.
  std::wstring Stringify() const;
  void StringifyTo(std::wstring& out) const;

 private:
  friend class JsonParser;
  struct Container;  // where the children of an array or object live in the pool

  [[noreturn]] void throwWrongKind(JsonValueType wanted) const;
  const Container* container() const noexcept { return u_.container; }

  union {
    double number;
    bool boolean;
    const wchar_t* text;         // a string: its units (not terminated)
    const Container* container;  // an array or object
  } u_;
  std::uint32_t size_;  // units of a string, elements or members of a container
  JsonValueType type_;
};

class JsonMember {
 public:
  std::wstring_view Name() const noexcept { return name_.GetString(); }
  const JsonNode& Value() const noexcept { return value_; }

 private:
  friend class JsonNode;
  friend class JsonParser;
  JsonNode name_;  // always a string
  JsonNode value_;
};

// How a text failed to parse: the kJson* code, the offset in code units and the reason.
struct JsonParseFailure {
  std::int32_t code = kJsonParseError;
  std::size_t offset = 0;
  const char* what = "";
};

class JsonDocument {
 public:
  JsonDocument() noexcept = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;
  ~JsonDocument();

  // Parses one JSON text of any kind. False for bad text: Root() is then null and Failure()
  // says why. Out of memory throws std::bad_alloc.
  bool Parse(std::wstring_view text);
  // As Parse, but bad text throws JsonException (kJsonParseError or kJsonTooDeep, with the
  // message JsonValue::Parse gives).
  void ParseOrThrow(std::wstring_view text);

  const JsonNode& Root() const noexcept { return root_; }
  // How deep arrays and objects nest in the parsed text: 0 for a text without any, 1 for
  // {"a":1}, 2 for {"a":[1]} (at most kJsonMaxDepth).
  int Depth() const noexcept { return depth_; }
  const JsonParseFailure& Failure() const noexcept { return failure_; }

  // Forgets the document; the pool's memory is kept for the next one.
  void Clear() noexcept;
  // Forgets the document and gives back all memory beyond keepBytes of pool (a document
  // kept per thread calls this after an unusually large text).
  void Trim(std::size_t keepBytes) noexcept;
  // Bytes the pool and the parser's scratch space hold.
  std::size_t CapacityBytes() const noexcept;

 private:
  friend class JsonParser;
  struct Chunk;

  // size bytes, aligned for any node, from the pool.
  void* allocate(std::size_t size);
  void* allocateSlow(std::size_t size);
  void freeChunks(Chunk* from) noexcept;

  Chunk* first_ = nullptr;    // the chunks, in the order they are used
  Chunk* current_ = nullptr;  // the chunk allocations come from
  unsigned char* next_ = nullptr;
  unsigned char* limit_ = nullptr;

  JsonNode root_;
  int depth_ = 0;
  JsonParseFailure failure_;
  // The parser's scratch space, kept with the pool.
  std::vector<JsonNode> values_;
  std::vector<JsonMember> members_;
  std::vector<std::uint32_t> slots_;  // hash slots for repeated names in large objects
  std::wstring decoded_;              // a string with escapes, while it is decoded
};

// --- inline definitions ----------------------------------------------------------------

struct alignas(8) JsonNode::Container {
  const wchar_t* source;     // the container's text in the parsed text
  std::size_t sourceLength;  // in code units
  bool asParsed;             // Stringify writes exactly that text
  // The children follow: JsonNode elements of an array, JsonMember members of an object.
};

inline bool JsonNode::GetBoolean() const {
  if (type_ != JsonValueType::Boolean) throwWrongKind(JsonValueType::Boolean);
  return u_.boolean;
}

inline double JsonNode::GetNumber() const {
  if (type_ != JsonValueType::Number) throwWrongKind(JsonValueType::Number);
  return u_.number;
}

inline std::wstring_view JsonNode::GetString() const {
  if (type_ != JsonValueType::String) throwWrongKind(JsonValueType::String);
  return std::wstring_view(u_.text, size_);
}

inline const JsonNode* JsonNode::ElementsBegin() const noexcept {
  if (!IsArray()) return nullptr;
  return reinterpret_cast<const JsonNode*>(u_.container + 1);
}

inline const JsonMember* JsonNode::MembersBegin() const noexcept {
  if (!IsObject()) return nullptr;
  return reinterpret_cast<const JsonMember*>(u_.container + 1);
}

inline const JsonMember* JsonNode::MembersEnd() const noexcept { return MembersBegin() + Size(); }

inline bool JsonNode::WritesAsParsed() const noexcept {
  return (IsArray() || IsObject()) && u_.container->asParsed;
}

inline std::wstring_view JsonNode::SourceText() const noexcept {
  if (!IsArray() && !IsObject()) return std::wstring_view();
  return std::wstring_view(u_.container->source, u_.container->sourceLength);
}

inline const JsonNode* JsonNode::Lookup(std::wstring_view name) const noexcept {
  if (!IsObject()) return nullptr;
  for (const JsonMember *m = MembersBegin(), *end = MembersEnd(); m != end; ++m) {
    const JsonNode& key = m->name_;
    // Length and first unit settle most comparisons without a call.
    if (key.size_ == name.size() &&
        (name.empty() ||
         (key.u_.text[0] == name[0] && std::wmemcmp(key.u_.text, name.data(), name.size()) == 0))) {
      return &m->value_;
    }
  }
  return nullptr;
}

}  // namespace Zelvo::Analytics::Json

#endif  // ZELVO_JSON_DOCUMENT_H_
