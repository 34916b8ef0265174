// The tool's input files: opened with the system's reason when they cannot be, and JSON
// syntax errors told by line and column.
#ifndef ZELVO_CLI_INPUT_FILE_H_
#define ZELVO_CLI_INPUT_FILE_H_

#include <string>
#include <string_view>

namespace Zelvo {
namespace Cli {

// Opens path for reading. -1 and "PATH: cannot be read: REASON" in *error when it cannot be
// opened or is a directory; otherwise the descriptor, for the caller to close.
int OpenInputDescriptor(const std::string& path, std::string* error);
// The whole content of path; false and the reason in *error as OpenInputDescriptor gives it.
bool ReadInputFile(const std::string& path, std::string* content, std::string* error);

// Why text is no JSON: "line L, column C: WHAT"; empty when it is JSON.
std::string JsonSyntaxError(std::wstring_view text);

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_INPUT_FILE_H_
