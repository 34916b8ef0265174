// Data classes: the shape of one kind of record that an application reports.
//
// An application derives one class from BaseDataClass per kind of record, sets name, id and
// version, and lists the record's fields in GetFields(). The library only borrows a data
// class for the duration of a call: it never keeps the pointer and never deletes the object.
#ifndef ZELVO_ANALYTICS_DATACLASS_H_
#define ZELVO_ANALYTICS_DATACLASS_H_

#include <cstdint>
#include <list>
#include <string>

#include "zelvo/analytics/export.h"

namespace Zelvo {
namespace Analytics {
namespace DataClass {

// One field of a data class.
//  - id: the member name under which an event text carries the field's value.
//  - type: "integer" means a whole number in the signed 32-bit range; for any other text the
//    first run of decimal digits, if any, is the longest value the field accepts, in UTF-16
//    code units ("string(40)" accepts 40). A string is measured by its decoded text; any
//    other value (a number, true, an array, an object) by its whole JSON text as the library
//    writes it, compact (12345 is 5 units, [1,2] is 5). A bound above 2147483647 fits no
//    value: CollectEvent returns GenericError for every event with a value in that field.
//  - nullable: "false" or "False" marks a field whose value must not be JSON null.
//  - reservedValue: the application's own; the library copies it and never sends it.
// A moved-from record has empty strings and keeps its reservedValue.
struct ZELVO_ANALYTICS_API DataClassFieldInfo {
  std::wstring name;
  std::wstring id;
  std::wstring type;
  std::int32_t reservedValue = 0;
  std::wstring nullable;

  DataClassFieldInfo();
  DataClassFieldInfo(const DataClassFieldInfo& other);
  DataClassFieldInfo(DataClassFieldInfo&& other) noexcept;
  DataClassFieldInfo& operator=(const DataClassFieldInfo& other);
  DataClassFieldInfo& operator=(DataClassFieldInfo&& other) noexcept;
  ~DataClassFieldInfo();
};

// The base of every data class. Its virtual table has exactly two slots, in this order:
// Describe() and GetFields(). The destructor is not virtual (the library never destroys a
// data class) and is protected, so that deleting a derived object through a BaseDataClass
// pointer does not compile; delete it through its own type (std::unique_ptr<PageView>).
//
// GetFields() must not throw: in the Windows DLL an exception cannot travel through the
// library's frames back to the application.
class ZELVO_ANALYTICS_API BaseDataClass {
 public:
  // Leaves name, id and version empty and sets creationTime to the current wall-clock time.
  BaseDataClass();
  // Copies and moves keep creationTime as it stands; moved-from strings are left empty.
  BaseDataClass(const BaseDataClass& other);
  BaseDataClass(BaseDataClass&& other) noexcept;
  BaseDataClass& operator=(const BaseDataClass& other);
  BaseDataClass& operator=(BaseDataClass&& other) noexcept;

  // A human-readable description of the data class, for the application's own use; the
  // library never calls it.
  virtual std::wstring Describe() const = 0;
  // The field descriptions, in the order in which they are registered and checked.
  virtual std::list<DataClassFieldInfo> GetFields() const = 0;

  std::wstring name;
  std::wstring id;
  std::wstring version;
  // Seconds since 1970-01-01 00:00:00 UTC; the "DT" of every record built with this object.
  std::int64_t creationTime;

 protected:
  // Only a derived class destroys its base part.
  ~BaseDataClass();
};

}  // namespace DataClass
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_ANALYTICS_DATACLASS_H_
