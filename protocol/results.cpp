#include "protocol/results.h"

#include <cstring>

namespace Zelvo {
namespace Analytics {
namespace Protocol {

const char* ResultName(Emitters::AnalyticsResult result) noexcept {
  for (const ResultEntry& entry : kResults) {
    if (entry.result == result) return entry.name;
  }
  return nullptr;
}

Emitters::AnalyticsResult ResultFromErrorName(std::wstring_view errorText) noexcept {
  for (const ResultEntry& entry : kResults) {
    if (!entry.serviceError) continue;
    // The names are ASCII: compared unit by unit with the wide text.
    const std::size_t length = std::strlen(entry.name);
    for (std::size_t at = 0; at + length <= errorText.size(); ++at) {
      std::size_t i = 0;
      while (i < length && errorText[at + i] == static_cast<wchar_t>(entry.name[i])) ++i;
      if (i == length) return entry.result;
    }
  }
  return Emitters::GenericError;
}

}  // namespace Protocol
}  // namespace Analytics
}  // namespace Zelvo
