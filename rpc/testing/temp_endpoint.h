// A fresh place for endpoints, private to one test server (test_server_posix.cpp,
// test_server_windows.cpp).
#ifndef ZELVO_PARLEN_RPC_TESTING_TEMP_ENDPOINT_H_
#define ZELVO_PARLEN_RPC_TESTING_TEMP_ENDPOINT_H_

#include <optional>
#include <string>

namespace Zelvo::Parlen::Testing::internal {

// Creates a temporary endpoint directory (POSIX) or pipe prefix (Windows) and points this
// process's environment at it; the destructor restores the variable and removes the
// directory (which must be empty by then).
class TempEndpoint {
 public:
  TempEndpoint();
  ~TempEndpoint();
  TempEndpoint(const TempEndpoint&) = delete;
  TempEndpoint& operator=(const TempEndpoint&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  std::string variable_;
  std::optional<std::string> previous_;
  std::string directory_;  // POSIX only
  std::string error_;
};

}  // namespace Zelvo::Parlen::Testing::internal

#endif  // ZELVO_PARLEN_RPC_TESTING_TEMP_ENDPOINT_H_
