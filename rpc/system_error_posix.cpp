/*
 * Puts the caller's label before the C library's message for an errno value.
 */
#include <string.h>

#include "rpc/system_error.h"

namespace Zelvo::Parlen::Wire {

std::string SystemErrorText(std::string_view what, int error) {
  std::string text(what);
  text += ": ";
  text += ::strerror(error);
  return text;
}

}  // namespace Zelvo::Parlen::Wire
