// The handshake: "NAME::CONNECT_APP::", judged by the policy and, where the policy names one,
// by the executable of the peer's process.
#include "daemon/commands/analytics_service.h"
#include "log/log.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {

namespace {

// A control character (Unicode's Cc: U+0000 to U+001F, U+007F to U+009F), NUL among them.
bool HasControlCharacter(std::wstring_view name) {
  for (const wchar_t c : name) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

Reply AnalyticsService::handshake(ClientState* client, std::wstring_view name) {
  // A connection that introduces itself again is judged again, from scratch.
  client->connected = false;
  client->appName.clear();
  ClientState named = *client;
  named.appName = std::wstring(name);
  named.connected = true;
  if (HasControlCharacter(name)) {
    return refuse(named, Emitters::MalformedOrUnknownMessage,
                  L"an application name may not hold control characters (U+0000 to U+001F, "
                  L"U+007F to U+009F), NUL among them");
  }
  const ApplicationPolicy* app = policy_.Find(name);
  if (app == nullptr) {
    return refuse(named, Emitters::ApplicationIsNotAuthorizedToConnect,
                  L"the policy does not admit this application");
  }
  if (app->executable) {
    const std::optional<std::string> exe = env_.executableOf(client->peer.pid);
    if (!exe || *exe != *app->executable) {
      return refuse(named, Emitters::ApplicationNotSigned,
                    L"the policy admits this application only from " +
                        Zelvo::Text::DecodeUtf8Replacing(*app->executable));
    }
  }
  *client = std::move(named);
  if (LogEnabled(LogLevel::kDebug)) {
    LogDebug("application " + Quoted(client->appName) + " connected (pid " +
             std::to_string(client->peer.pid) + ")");
  }
  return acknowledge(*client);
}

}  // namespace Zelvo::Analytics::Daemon
