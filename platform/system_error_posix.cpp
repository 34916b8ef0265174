/*
 * Appends strerror's text to what, copying it at once so the result does not depend on the C
 * library's buffer.
 */
#include <string.h>

#include "platform/system_error.h"

namespace Zelvo {
namespace Analytics {
namespace Platform {

std::string SystemErrorText(std::string_view what, int error) {
  std::string text(what);
  text += ": ";
  text += ::strerror(error);
  return text;
}

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo
