// The Windows parts of the test server: a fresh pipe-name prefix. A service run by another
// user cannot be set up from a test here, so ForeignUserServer is not supported.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <string>

#include "rpc/testing/temp_endpoint.h"
#include "rpc/testing/test_server.h"
#include "rpc/transport.h"

namespace Zelvo::Parlen::Testing {
namespace internal {

TempEndpoint::TempEndpoint() : variable_("PARLEN_RPC_PIPE_PREFIX") {
  static std::atomic<unsigned> counter{0};
  previous_ = Wire::ReadEnv(variable_.c_str());
  const std::string prefix = "parlen-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(++counter) + "-" + std::to_string(::GetTickCount64());
  if (!Wire::WriteEnv(variable_.c_str(), prefix)) error_ = "cannot set " + variable_;
}

TempEndpoint::~TempEndpoint() { Wire::WriteEnv(variable_.c_str(), previous_); }

}  // namespace internal

struct ForeignUserServer::State {
  std::string error = "a service of another user cannot be started from a test on Windows";
};

bool ForeignUserServer::Supported() { return false; }
ForeignUserServer::ForeignUserServer(std::wstring) : state_(std::make_unique<State>()) {}
ForeignUserServer::~ForeignUserServer() = default;
bool ForeignUserServer::Running() const { return false; }
const std::string& ForeignUserServer::Error() const { return state_->error; }

}  // namespace Zelvo::Parlen::Testing
