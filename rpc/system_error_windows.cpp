/*
 * Labels a Windows error with its decimal code, printed as unsigned, without message text.
 */
#include "rpc/system_error.h"

namespace Zelvo::Parlen::Wire {

std::string SystemErrorText(std::string_view what, int error) {
  std::string text(what);
  text += ": Windows error ";
  text += std::to_string(static_cast<unsigned long>(error));
  return text;
}

}  // namespace Zelvo::Parlen::Wire
