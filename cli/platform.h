// What the command-line client does differently per OS: cli/platform_posix.cpp,
// cli/platform_windows.cpp.
#ifndef ZELVO_CLI_PLATFORM_H_
#define ZELVO_CLI_PLATFORM_H_

#include <string>
#include <vector>

namespace Zelvo {
namespace Cli {

// The program's arguments after its name, UTF-8 (Windows: from the wide command line, so
// that any path can be given). Also makes the console show UTF-8 where that needs asking.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Points the library at the service's endpoint directory (--endpoint-dir). False and the
// reason in *error where endpoints are no files (Windows: PARLEN_RPC_PIPE_PREFIX names
// another pipe instead).
bool UseEndpointDirectory(const std::string& directory, std::string* error);

// A descriptor of path opened for reading (POSIX: close-on-exec, never a controlling
// terminal; Windows: from the UTF-8 path, binary, not inherited), or -1 with errno set.
int OpenForReading(const std::string& path);

// Whether standard error is a console or terminal (where the progress bar is drawn).
bool ErrorIsConsole();

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_PLATFORM_H_
