/* A C program built against the installed package through Zelvo::AnalyticsC: the C interface
 * alone, with none of the C++ target's requirements. */
#include <stdio.h>
#include <zelvo/analytics/zelvo_analytics.h>

int main(void) {
  ZelvoText version;
  if (zelvo_library_version(&version) != ZELVO_RESULT_SUCCESS) return 1;
  printf("C interface of library %s\n", version.data);
  return 0;
}
