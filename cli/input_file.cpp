#include "cli/input_file.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>

#include "json/json.h"
#include "json/position.h"

namespace Zelvo {
namespace Cli {

bool OpenInputFile(const std::string& path, std::ifstream* file, std::string* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    *error = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    *error = path + ": cannot be read: " + std::strerror(EISDIR);
    return false;
  }
  errno = 0;
  file->open(path, std::ios::binary);
  if (!*file) {
    *error = path + ": cannot be read: " + std::strerror(errno != 0 ? errno : EACCES);
    return false;
  }
  return true;
}

bool ReadInputFile(const std::string& path, std::string* content, std::string* error) {
  std::ifstream file;
  if (!OpenInputFile(path, &file, error)) return false;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) {
    *error = path + ": cannot be read: " + std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  *content = text.str();
  return true;
}

std::string JsonSyntaxError(std::wstring_view text) {
  try {
    Analytics::Json::JsonValue::Parse(text);
    return std::string();
  } catch (const std::exception& e) {
    return Analytics::Json::SyntaxErrorAt(text, e.what());
  }
}

}  // namespace Cli
}  // namespace Zelvo
