/* An MSVC-ABI program without any C runtime: it declares the C interface (the header) and the
 * one kernel32 function it needs, and has an entry point of its own. Build with MSVC
 * ("cl /c /GS- report_events.c" then "link /entry:start /subsystem:console /nodefaultlib
 * report_events.obj ZelvoAnalyticsNativeClientLib.lib kernel32.lib") or clang-cl/lld-link. */
#include <zelvo/analytics/zelvo_analytics.h>

__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

static const ZelvoFieldInfo fields[] = {
    {"Page", ZELVO_NTS, "page", ZELVO_NTS, "string(64)", ZELVO_NTS, 0, 0}};
static const ZelvoDataClassInfo page_view = {"Page view", ZELVO_NTS, "page_view", ZELVO_NTS,
                                             "1",         ZELVO_NTS, fields,      1};

void __cdecl start(void) {
  ZelvoSession* session;
  ZelvoDataClass* data_class;
  ZelvoConsent consent;
  unsigned int failed = 0;
  consent.size = sizeof consent;
  if (zelvo_session_create("MsvcShop", ZELVO_NTS, "1.0", ZELVO_NTS, 0, 0, 0, 0, &session) != 0 ||
      zelvo_dataclass_create(&page_view, &data_class) != 0) {
    ExitProcess(10);
  }
  failed |= zelvo_session_register_dataclass(session, data_class) != 0 ? 1u : 0u;
  failed |= zelvo_session_collect_event(session, data_class, "{\"page\":\"home\"}", ZELVO_NTS) != 0
                ? 2u
                : 0u;
  failed |= zelvo_session_send_events(session) != 0 ? 4u : 0u;
  failed |= zelvo_session_get_consent(session, &consent) != 0 ? 8u : 0u;
  zelvo_dataclass_destroy(data_class);
  zelvo_session_destroy(session);
  ExitProcess(failed);
}
