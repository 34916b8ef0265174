// What the C interface's benchmark reaches inside it: the objects behind live handles and the
// event path without the handle check, to show what the check costs beside it.
#ifndef ZELVO_CAPI_C_API_INTERNAL_H_
#define ZELVO_CAPI_C_API_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "zelvo/analytics/zelvo_analytics.h"

namespace Zelvo {
namespace Analytics {
namespace CApi {

// The object of a live handle, or nullptr.
ZelvoSession* SessionOf(const ZelvoSession* handle) noexcept;
const ZelvoDataClass* DataClassOf(const ZelvoDataClass* handle) noexcept;

// zelvo_session_collect_event after its handles were found live: session and dataClass are
// objects (SessionOf, DataClassOf), not handles.
int32_t CollectEventOn(ZelvoSession* session, const ZelvoDataClass* dataClass,
                       const char* eventJson, size_t eventJsonLength) noexcept;

}  // namespace CApi
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_CAPI_C_API_INTERNAL_H_
