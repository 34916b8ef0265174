// Moving strings out of an object whose moved-from state is promised to hold empty strings.
#ifndef ZELVO_UTIL_TAKE_H_
#define ZELVO_UTIL_TAKE_H_

#include <string>
#include <utility>

namespace Zelvo {
namespace Analytics {
namespace Util {

// Moves s out and leaves it empty, whatever the standard library's move leaves behind.
inline std::wstring Take(std::wstring& s) noexcept {
  std::wstring out(std::move(s));
  s.clear();
  return out;
}

}  // namespace Util
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_UTIL_TAKE_H_
