// The one export macro of the analytics library.
//
// ZELVO_ANALYTICS_SHARED is set for everything that uses the shared library (the build sets
// it publicly); ZELVO_ANALYTICS_BUILDING only while the library itself is compiled. Symbols
// are hidden by default; only declarations marked ZELVO_ANALYTICS_API are exported.
#ifndef ZELVO_ANALYTICS_EXPORT_H_
#define ZELVO_ANALYTICS_EXPORT_H_

#if defined(ZELVO_ANALYTICS_SHARED)
#if defined(_WIN32)
#if defined(ZELVO_ANALYTICS_BUILDING)
#define ZELVO_ANALYTICS_API __declspec(dllexport)
#else
#define ZELVO_ANALYTICS_API __declspec(dllimport)
#endif
#else
#define ZELVO_ANALYTICS_API __attribute__((visibility("default")))
#endif
#else
#define ZELVO_ANALYTICS_API
#endif

#endif  // ZELVO_ANALYTICS_EXPORT_H_
