// The library's version: the macros give the version an application was compiled against,
// LibraryVersion() the version of the library it runs with.
//
// The build reads the version from the three numbers below; they are the one place where it
// is set.
#ifndef ZELVO_ANALYTICS_VERSION_H_
#define ZELVO_ANALYTICS_VERSION_H_

#include "zelvo/analytics/export.h"

#define ZELVO_ANALYTICS_VERSION_MAJOR 0
#define ZELVO_ANALYTICS_VERSION_MINOR 3
#define ZELVO_ANALYTICS_VERSION_PATCH 0

#define ZELVO_ANALYTICS_VERSION_TEXT_(major, minor, patch) #major "." #minor "." #patch
#define ZELVO_ANALYTICS_VERSION_TEXT(major, minor, patch) \
  ZELVO_ANALYTICS_VERSION_TEXT_(major, minor, patch)
// "0.3.0"
#define ZELVO_ANALYTICS_VERSION                                                              \
  ZELVO_ANALYTICS_VERSION_TEXT(ZELVO_ANALYTICS_VERSION_MAJOR, ZELVO_ANALYTICS_VERSION_MINOR, \
                               ZELVO_ANALYTICS_VERSION_PATCH)
// One number for comparisons in #if: major * 10000 + minor * 100 + patch (0.3.0 is 300).
#define ZELVO_ANALYTICS_VERSION_NUMBER                                           \
  (ZELVO_ANALYTICS_VERSION_MAJOR * 10000 + ZELVO_ANALYTICS_VERSION_MINOR * 100 + \
   ZELVO_ANALYTICS_VERSION_PATCH)

namespace Zelvo {
namespace Analytics {

// The version of the library loaded at run time, "MAJOR.MINOR.PATCH"; a static text. It
// differs from ZELVO_ANALYTICS_VERSION when the application runs with another build of the
// library than the headers it was compiled with.
ZELVO_ANALYTICS_API const char* LibraryVersion() noexcept;

}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_ANALYTICS_VERSION_H_
