/* Reporting events from C (C99): one session, one data class, two events, one batch. */
#include <stdio.h>
#include <zelvo/analytics/zelvo_analytics.h>

/* Turns a result into 1 for success or 0 for failure, so that main can chain its steps with &&. On
   failure it asks the session for the details, so it has to run before another call on that
   session. */
static int check(ZelvoSession* session, const char* step, int32_t result) {
  ZelvoFailure why;
  ZelvoText name;
  if (result == ZELVO_RESULT_SUCCESS) return 1;
  /* The size goes in before the library fills the struct, as with consent.size in main. */
  why.size = sizeof why;
  zelvo_result_name(result, &name);
  zelvo_session_get_last_failure(session, &why);
  fprintf(stderr, "%s: %s (transport %d, service said \"%s\": %s)\n", step, name.data,
          (int)why.transport_code, why.service_error.data, why.message.data);
  return 0;
}

int main(void) {
  static const ZelvoFieldInfo fields[] = {
      {"Page", ZELVO_NTS, "page", ZELVO_NTS, "string(64)", ZELVO_NTS, 0, 0},
      {"Load time", ZELVO_NTS, "ms", ZELVO_NTS, "integer", ZELVO_NTS, 1, 0}};
  /* The closing 2 is the number of entries in fields; change the two together. */
  static const ZelvoDataClassInfo page_view = {"Page view", ZELVO_NTS, "page_view", ZELVO_NTS,
                                               "1",         ZELVO_NTS, fields,      2};
  ZelvoSession* session = NULL;
  ZelvoDataClass* data_class = NULL;
  ZelvoConsent consent;
  int ok;

  consent.size = sizeof consent;
  /* Texts go in as pointer and length. ZELVO_NTS stands in for the length of a C literal, and NULL
     with 0 passes no text. */
  if (zelvo_session_create("CShop", ZELVO_NTS, "1.0", ZELVO_NTS, NULL, 0, NULL, 0, &session) !=
          ZELVO_RESULT_SUCCESS ||
      zelvo_dataclass_create(&page_view, &data_class) != ZELVO_RESULT_SUCCESS) {
    fprintf(stderr, "cannot start\n");
    return 1;
  }
  /* && stops at the first step that fails, so nothing is sent unless both events were accepted,
     and consent is filled in only when ok ends up as 1. */
  ok = check(session, "register", zelvo_session_register_dataclass(session, data_class)) &&
       check(session, "collect",
             zelvo_session_collect_event(session, data_class, "{\"page\":\"home\",\"ms\":120}",
                                         ZELVO_NTS)) &&
       check(session, "collect",
             zelvo_session_collect_event(session, data_class, "{\"page\":\"cart\"}", ZELVO_NTS)) &&
       check(session, "send", zelvo_session_send_events(session)) &&
       check(session, "consent", zelvo_session_get_consent(session, &consent));
  if (ok)
    printf("sent 2 events; marketing permission: %d\n",
           (int)consent.processing_permissions.marketing);
  /* Reached whether or not the chain ran to its end, so a failed step still releases both handles. */
  zelvo_dataclass_destroy(data_class);
  zelvo_session_destroy(session);
  return ok ? 0 : 1;
}
