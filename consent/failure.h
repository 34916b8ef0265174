// How the consent readers report why a document could not be read.
#ifndef ZELVO_CONSENT_FAILURE_H_
#define ZELVO_CONSENT_FAILURE_H_

#include <exception>
#include <new>
#include <string>

namespace Zelvo {
namespace Analytics {
namespace Consent {

// Stores "<what>: <detail>" in *error, when the caller asked for the reason. Never throws:
// when even the message cannot be built, *error is left as it is.
inline void ReportFailure(std::string* error, const char* what, const char* detail) noexcept {
  if (error == nullptr) return;
  try {
    std::string text(what);
    text += ": ";
    text += detail;
    *error = std::move(text);
  } catch (...) {
  }
}

// The detail of the exception that is being handled, for ReportFailure. Only to be called
// inside a catch block.
inline const char* CurrentFailureDetail() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace Consent
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_CONSENT_FAILURE_H_
