// The JSON layer's values: copying, kinds, member look-up and the failures they raise.
#include <cwchar>
#include <string>

#include "json/document.h"
#include "json/internal.h"
#include "json/json.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Json {

namespace {

using internal::HashName;
using internal::IsHighSurrogate;
using internal::IsLowSurrogate;
using internal::kWideIsUtf16;
using internal::Unit;

// Objects with at least this many members carry a hash index of their names.
constexpr std::size_t kIndexThreshold = 16;

// The article belongs to the name, so that throwWrongKind can build "JSON value is a string, not
// an object". The return after the switch covers a value outside the enumerators.
const char* KindName(JsonValueType type) noexcept {
  switch (type) {
    case JsonValueType::Null:
      return "null";
    case JsonValueType::Boolean:
      return "a boolean";
    case JsonValueType::Number:
      return "a number";
    case JsonValueType::String:
      return "a string";
    case JsonValueType::Array:
      return "an array";
    case JsonValueType::Object:
      return "an object";
  }
  return "unknown";
}

// UTF-8 form of a member name for an exception message (shortened, never failing).
std::string MessageText(std::wstring_view text) {
  // Counted in wide units, not bytes: a name of 65 units shows its first 64 followed by three
  // dots.
  constexpr std::size_t kMaxUnits = 64;
  std::string out = Zelvo::Text::EncodeUtf8Replacing(text.substr(0, kMaxUnits));
  if (text.size() > kMaxUnits) out += "...";
  return out;
}

[[noreturn]] void ThrowMissing(std::wstring_view name) {
  throw JsonException(kJsonMissingMember, "JSON member \"" + MessageText(name) + "\" is missing");
}

[[noreturn]] void ThrowOutOfRange(std::uint32_t index, std::size_t size) {
  throw JsonException(kJsonIndexOutOfRange, "JSON array index " + std::to_string(index) +
                                                " is out of range (size " + std::to_string(size) +
                                                ")");
}

}  // namespace

// --- JsonException ------------------------------------------------------------------------

JsonException::JsonException(std::int32_t code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

// --- JsonValue ---------------------------------------------------------------------------

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // The copy is finished before the old content is destroyed. If copying throws, this value is
  // unchanged, and other may even be an element inside this value, which destroy() would take
  // away.
  if (this != &other) {
    JsonValue copy(other);
    destroy();
    moveFrom(copy);
  }
  return *this;
}

void JsonValue::copyFrom(const JsonValue& other) {
  // Called on a null value only.
  switch (other.type_) {
    // The union member is not alive yet, so it is constructed in place; plain assignment would
    // work on an object that does not exist.
    case JsonValueType::String:
      new (&u_.string) std::wstring(other.u_.string);
      break;
    case JsonValueType::Array:
      new (&u_.array) JsonArray(other.u_.array);
      break;
    case JsonValueType::Object:
      new (&u_.object) JsonObject(other.u_.object);
      break;
    case JsonValueType::Boolean:
      u_.boolean = other.u_.boolean;
      break;
    default:
      u_.number = other.u_.number;
      break;
  }
  // Set last: if one of the constructors above throws, the value still counts as null and nothing
  // half-built gets destroyed.
  type_ = other.type_;
}

void JsonValue::throwWrongKind(JsonValueType wanted) const {
  throw JsonException(kJsonWrongKind, std::string("JSON value is ") + KindName(type_) + ", not " +
                                          KindName(wanted));
}

// --- JsonNode ----------------------------------------------------------------------------

void JsonNode::throwWrongKind(JsonValueType wanted) const {
  throw JsonException(kJsonWrongKind, std::string("JSON value is ") + KindName(type_) + ", not " +
                                          KindName(wanted));
}

const JsonNode& JsonNode::GetAt(std::uint32_t index) const {
  // The kind comes first, so indexing something other than an array reports the wrong kind and not
  // a bad index.
  if (!IsArray()) throwWrongKind(JsonValueType::Array);
  if (index >= size_) ThrowOutOfRange(index, size_);
  return ElementsBegin()[index];
}

// --- JsonArray ---------------------------------------------------------------------------

const JsonValue& JsonArray::GetAt(std::uint32_t index) const {
  if (index >= items_.size()) ThrowOutOfRange(index, items_.size());
  return items_[index];
}

JsonValue& JsonArray::GetAt(std::uint32_t index) {
  // Shares the range check with the const overload. Casting const away is legal because this
  // object is itself not const here.
  return const_cast<JsonValue&>(static_cast<const JsonArray&>(*this).GetAt(index));
}

// --- JsonObject --------------------------------------------------------------------------

// Open addressing with linear probing; a slot holds a member position + 1, 0 when empty.
struct JsonObject::Index {
  // The size is a power of two, so hash & mask picks a slot, and at most half the slots are
  // filled, so a probe for an absent name reaches an empty one.
  std::vector<std::uint32_t> slots;
};

// Defined after Index, because delete needs the complete type to run the vector's destructor.
void JsonObject::IndexDeleter::operator()(Index* index) const noexcept { delete index; }

JsonObject::JsonObject(const JsonObject& other) : members_(other.members_) {
  // Slots hold positions, not pointers, and the copied members keep their order, so the index can
  // be copied without hashing again.
  if (other.index_) index_.reset(new Index(*other.index_));
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    // Copies fully before replacing anything, so a failed copy leaves this object as it was and
    // other may be nested within it.
    JsonObject copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void JsonObject::Clear() noexcept {
  members_.clear();
  // The index has to go together with the members; a leftover slot would send find() to a position
  // that no longer exists.
  index_.reset();
}

// Returns the member's position, or -1 when the name is absent. The empty-name test in the scan
// comes before the look at the first units, which an empty view does not have.
std::ptrdiff_t JsonObject::find(std::wstring_view name) const noexcept {
  if (!index_) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      // Length and first unit settle most comparisons without a call.
      const std::wstring& key = members_[i].first;
      if (key.size() == name.size() &&
          (name.empty() ||
           (key[0] == name[0] && std::wmemcmp(key.data(), name.data(), name.size()) == 0))) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  }
  const std::vector<std::uint32_t>& slots = index_->slots;
  std::size_t mask = slots.size() - 1;
  // Starts at the hashed slot and wraps at the end: with 32 slots, a hash of 63 begins at slot 31
  // and goes on at slot 0. An empty slot proves the name absent.
  for (std::size_t s = HashName(name) & mask;; s = (s + 1) & mask) {
    std::uint32_t slot = slots[s];
    if (slot == 0) return -1;
    if (members_[slot - 1].first == name) return static_cast<std::ptrdiff_t>(slot - 1);
  }
}

// Builds the slots anew from members_, or drops the index below the threshold. 16 members get 32
// slots; 17 need at least 34 and so get 64.
void JsonObject::rebuildIndex() {
  if (members_.size() < kIndexThreshold) {
    index_.reset();
    return;
  }
  std::size_t capacity = 32;
  while (capacity < members_.size() * 2) capacity *= 2;
  if (!index_) index_.reset(new Index);
  std::vector<std::uint32_t>& slots = index_->slots;
  slots.assign(capacity, 0);
  std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    std::size_t s = HashName(members_[i].first) & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = static_cast<std::uint32_t>(i + 1);
  }
}

// The caller must know the name is absent, as duplicates are not checked here. The 16th member
// creates the index, and the 17th, needing 34 of 32 slots, makes it grow.
void JsonObject::appendNew(Member&& member) {
  members_.push_back(std::move(member));
  if (!index_) {
    if (members_.size() >= kIndexThreshold) rebuildIndex();
    return;
  }
  std::vector<std::uint32_t>& slots = index_->slots;
  if (members_.size() * 2 > slots.size()) {
    rebuildIndex();
    return;
  }
  std::size_t mask = slots.size() - 1;
  std::size_t s = HashName(members_.back().first) & mask;
  while (slots[s] != 0) s = (s + 1) & mask;
  // The size after push_back is the new member's position + 1, just what a slot stores.
  slots[s] = static_cast<std::uint32_t>(members_.size());
}

void JsonObject::SetNamedValue(std::wstring name, JsonValue value) {
  std::ptrdiff_t i = find(name);
  if (i >= 0) {
    // Replacing in place keeps the member's position and name, so the index stays valid.
    members_[static_cast<std::size_t>(i)].second = std::move(value);
    return;
  }
  appendNew(Member(std::move(name), std::move(value)));
}

bool JsonObject::Remove(std::wstring_view name) {
  std::ptrdiff_t i = find(name);
  if (i < 0) return false;
  members_.erase(members_.begin() + i);
  // Erasing moves the later members down by one, which makes their slots wrong. Removal therefore
  // costs a full rebuild, and going from 16 to 15 members drops the index.
  if (index_) rebuildIndex();
  return true;
}

// A member holding null counts as present; only an absent name throws. The reference points into
// members_, so adding or removing members can invalidate it.
const JsonValue& JsonObject::named(std::wstring_view name) const {
  std::ptrdiff_t i = find(name);
  if (i < 0) ThrowMissing(name);
  return members_[static_cast<std::size_t>(i)].second;
}

const std::wstring& JsonObject::GetNamedString(std::wstring_view name) const {
  return named(name).GetString();
}

bool JsonObject::GetNamedBoolean(std::wstring_view name) const { return named(name).GetBoolean(); }

double JsonObject::GetNamedNumber(std::wstring_view name) const { return named(name).GetNumber(); }

const JsonObject& JsonObject::GetNamedObject(std::wstring_view name) const {
  return named(name).GetObject();
}

const JsonArray& JsonObject::GetNamedArray(std::wstring_view name) const {
  return named(name).GetArray();
}

}  // namespace Zelvo::Analytics::Json
