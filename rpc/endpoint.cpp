/*
 * Checks endpoint names and builds the directory, socket path and pipe name that belong to them.
 * EndpointDirectory reads the environment and leaves the choice to EndpointDirectoryFrom, which
 * depends only on its arguments. The path builders just join text, so a name has to pass
 * IsValidEndpointName before it reaches them.
 */
#include "rpc/endpoint.h"

#include "rpc/transport.h"

namespace Zelvo::Parlen::Wire {
namespace {

template <typename Char>
bool IsValidName(std::basic_string_view<Char> name) {
  if (name.empty() || name.size() > kMaxEndpointNameLength) return false;
  // "." and ".." would name the directory itself or its parent.
  if (name.size() <= 2 && name.find_first_not_of(static_cast<Char>('.')) == name.npos) return false;
  // Explicit ranges keep the locale out of it: an accented letter is refused everywhere.
  for (Char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsSet(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

bool IsValidEndpointName(std::wstring_view name) { return IsValidName(name); }
bool IsValidEndpointName(std::string_view name) { return IsValidName(name); }

std::string EndpointDirectoryFrom(const char* parlenRpcDir, const char* xdgRuntimeDir) {
  if (IsSet(parlenRpcDir)) return parlenRpcDir;
  // "/run/user/1000" becomes "/run/user/1000/parlen".
  if (IsSet(xdgRuntimeDir)) return SocketPath(xdgRuntimeDir, "parlen");
  return "/run/parlen";
}

std::string EndpointDirectory() {
  const std::optional<std::string> parlen = ReadEnv("PARLEN_RPC_DIR");
  const std::optional<std::string> xdg = ReadEnv("XDG_RUNTIME_DIR");
  // The optionals outlive the call, so the pointers into them stay valid.
  return EndpointDirectoryFrom(parlen ? parlen->c_str() : nullptr, xdg ? xdg->c_str() : nullptr);
}

std::string SocketPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // A trailing slash is not doubled; an empty directory gives "/NAME".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string PipeNameFrom(std::string_view prefix, std::string_view name) {
  std::string pipe = "\\\\.\\pipe\\";
  if (!prefix.empty()) {
    pipe += prefix;
    pipe += '.';
  }
  pipe += name;
  return pipe;
}

}  // namespace Zelvo::Parlen::Wire
