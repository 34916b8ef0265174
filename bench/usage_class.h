// The data class of the benchmarks' usage events: eight fields of mixed kinds (strings, whole
// numbers, a fraction, a boolean, an array), nullable but for the first two.
#ifndef ZELVO_BENCH_USAGE_CLASS_H_
#define ZELVO_BENCH_USAGE_CLASS_H_

#include "dataclass/test_data_class.h"

namespace Bench {

inline Zelvo::Analytics::DataClass::TestDataClass& UsageClass() {
  using Zelvo::Analytics::DataClass::Field;
  static Zelvo::Analytics::DataClass::TestDataClass dataClass(
      L"Usage", L"app.usage", L"1",
      {Field(L"feature", L"string(40)", L"false"), Field(L"durationMs", L"integer", L"false"),
       Field(L"screen", L"string(64)", L"true"), Field(L"count", L"integer", L"true"),
       Field(L"ok", L"boolean", L"true"), Field(L"ratio", L"double", L"true"),
       Field(L"tags", L"array(100)", L"true"), Field(L"note", L"string(300)", L"true")});
  return dataClass;
}

}  // namespace Bench

#endif  // ZELVO_BENCH_USAGE_CLASS_H_
