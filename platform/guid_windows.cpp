/*
 * Gets a GUID from CoCreateGuid and copies it field by field into the platform-neutral struct; on
 * failure *out is left as it was.
 */
#include <objbase.h>

#include <cstring>

#include "platform/guid.h"

namespace Zelvo {
namespace Analytics {
namespace Platform {

int NewRandomGuid(Guid* out) noexcept {
  GUID guid;
  const HRESULT hr = ::CoCreateGuid(&guid);
  if (FAILED(hr)) return static_cast<int>(hr);
  out->data1 = guid.Data1;
  out->data2 = guid.Data2;
  out->data3 = guid.Data3;
  std::memcpy(out->data4, guid.Data4, 8);
  return 0;
}

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo
