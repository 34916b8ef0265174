// A data class described as JSON, made into a BaseDataClass at run time:
//
//   {"name": "Page view", "id": "PageView", "version": "1",
//    "fields": [{"name": "Page", "id": "page", "type": "string(40)", "nullable": false}]}
#ifndef ZELVO_CLI_SCHEMA_H_
#define ZELVO_CLI_SCHEMA_H_

#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/analytics/DataClass.h"

namespace Zelvo {
namespace Cli {

class JsonDataClass : public Zelvo::Analytics::DataClass::BaseDataClass {
 public:
  JsonDataClass() = default;
  // A data class with the same name, id and version and only the given field.
  JsonDataClass(const JsonDataClass& base, Zelvo::Analytics::DataClass::DataClassFieldInfo field);

  std::wstring Describe() const override;
  std::list<Zelvo::Analytics::DataClass::DataClassFieldInfo> GetFields() const override {
    return fields;
  }

  std::list<Zelvo::Analytics::DataClass::DataClassFieldInfo> fields;
};

// Reads a data class description (UTF-8 JSON). "name", "id" and "version" are texts
// ("version" may be a number); each field needs "id" and "type" texts, "name" defaults to the
// id and "nullable" (a boolean or a text) to "true". A member not named here is an error, so
// that a misspelt one is not silently ignored. Returns false and the reason in *error.
bool ParseDataClass(std::string_view utf8, JsonDataClass* out, std::string* error);

// Reads the file; errors name the file.
bool LoadDataClass(const std::string& path, JsonDataClass* out, std::string* error);

// What the service will refuse in a registration, as hints for a refused one: an empty id,
// a field without an id, two fields with one id.
std::vector<std::string> RegistrationHints(const JsonDataClass& dataClass);

// The ids of the fields whose nullability text says "not nullable" ("false" or "False") and
// that the event (a JSON object) does not hold. Empty when the event is no JSON object.
std::vector<std::wstring> MissingRequiredFields(const JsonDataClass& dataClass,
                                                std::wstring_view event);

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_SCHEMA_H_
