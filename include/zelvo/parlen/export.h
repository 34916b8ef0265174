// The export macro of the RPC client library RpcClient.Native.
//
// PARLEN_RPC_BUILDING is defined only while the library itself is compiled. Symbols are hidden
// by default; only declarations marked PARLEN_RPC_API are exported.
#ifndef ZELVO_PARLEN_EXPORT_H_
#define ZELVO_PARLEN_EXPORT_H_

#if defined(_WIN32)
#if defined(PARLEN_RPC_BUILDING)
#define PARLEN_RPC_API __declspec(dllexport)
#else
#define PARLEN_RPC_API __declspec(dllimport)
#endif
#else
#define PARLEN_RPC_API __attribute__((visibility("default")))
#endif

#endif  // ZELVO_PARLEN_EXPORT_H_
