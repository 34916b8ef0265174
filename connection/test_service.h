// Helpers for the library's tests that talk to the in-process test server.
#ifndef ZELVO_CONNECTION_TEST_SERVICE_H_
#define ZELVO_CONNECTION_TEST_SERVICE_H_

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "protocol/markers.h"
#include "rpc/testing/test_server.h"

namespace Zelvo {
namespace Analytics {
namespace Service {

using Protocol::kAckMarker;
using Protocol::kConnectAppMarker;

using Zelvo::Parlen::Testing::Reply;
using Zelvo::Parlen::Testing::Request;

// A service that acknowledges the application appName and answers every other command with
// commandReply; any other handshake is answered with an error reply, as the service would.
inline std::function<Reply(const Request&)> Acknowledging(std::wstring appName,
                                                          Reply commandReply = Reply{}) {
  return [appName = std::move(appName),
          commandReply = std::move(commandReply)](const Request& request) {
    if (request.command.size() >= kConnectAppMarker.size() &&
        request.command.compare(request.command.size() - kConnectAppMarker.size(),
                                kConnectAppMarker.size(), kConnectAppMarker) == 0) {
      if (request.command == appName + std::wstring(kConnectAppMarker)) {
        return Reply{0, appName + std::wstring(kAckMarker)};
      }
      return Reply{1, L"{\"Results\":[\"ErrorCode:ApplicationIsNotAuthorizedToConnect\"]}"};
    }
    return commandReply;
  };
}

// An error reply of the service as it frames it: appName::ERROR::{"Results":["ErrorCode:X"]}.
inline std::wstring ErrorReply(const std::wstring& appName, const std::wstring& errorName) {
  return appName + L"::ERROR::{\"Results\":[\"ErrorCode:" + errorName + L"\"]}";
}

// Sets an environment variable of this process for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    Set(value);
  }
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const char* value) {
#if defined(_WIN32)
    _putenv_s(name_.c_str(), value ? value : "");
#else
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace Service
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_CONNECTION_TEST_SERVICE_H_
