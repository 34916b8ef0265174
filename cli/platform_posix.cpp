#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "cli/platform.h"

namespace Zelvo {
namespace Cli {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

bool UseEndpointDirectory(const std::string& directory, std::string* error) {
  // The RPC client finds the service through this variable.
  if (::setenv("PARLEN_RPC_DIR", directory.c_str(), 1) == 0) return true;
  *error = "cannot set PARLEN_RPC_DIR";
  return false;
}

int OpenForReading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

bool ErrorIsConsole() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace Cli
}  // namespace Zelvo
