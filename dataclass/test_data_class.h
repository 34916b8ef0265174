// A data class for the library's tests: its texts and fields are whatever the test sets, and
// it counts the calls of GetFields().
#ifndef ZELVO_DATACLASS_TEST_DATA_CLASS_H_
#define ZELVO_DATACLASS_TEST_DATA_CLASS_H_

#include <list>
#include <string>
#include <utility>

#include "zelvo/analytics/DataClass.h"

namespace Zelvo {
namespace Analytics {
namespace DataClass {

inline DataClassFieldInfo Field(std::wstring id, std::wstring type, std::wstring nullable,
                                std::wstring name = L"") {
  DataClassFieldInfo field;
  field.id = std::move(id);
  field.type = std::move(type);
  field.nullable = std::move(nullable);
  field.name = name.empty() ? field.id : std::move(name);
  return field;
}

class TestDataClass : public BaseDataClass {
 public:
  TestDataClass(std::wstring name, std::wstring id, std::wstring version,
                std::list<DataClassFieldInfo> fields = {})
      : fields_(std::move(fields)) {
    this->name = std::move(name);
    this->id = std::move(id);
    this->version = std::move(version);
  }

  std::wstring Describe() const override { return L"a data class of the tests"; }
  std::list<DataClassFieldInfo> GetFields() const override {
    ++getFieldsCalls;
    return fields_;
  }

  mutable int getFieldsCalls = 0;

 private:
  std::list<DataClassFieldInfo> fields_;
};

}  // namespace DataClass
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_DATACLASS_TEST_DATA_CLASS_H_
