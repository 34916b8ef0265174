// Readiness and state reports to the service manager that started the service (systemd's
// Type=notify): one datagram of "KEY=VALUE" lines to the Unix socket named by $NOTIFY_SOCKET.
// Without that variable every call does nothing.
#ifndef ZELVO_DAEMON_OS_NOTIFY_H_
#define ZELVO_DAEMON_OS_NOTIFY_H_

#include <string>
#include <string_view>

namespace Zelvo::Analytics::Daemon {

// Sends state ("READY=1", "STOPPING=1", ...) to $NOTIFY_SOCKET: a path, or an abstract name
// written with a leading '@'. True when it was sent; false when the variable is unset or the
// datagram could not be sent (*error then says why, when given).
bool NotifyServiceManager(std::string_view state, std::string* error = nullptr);

// The service serves; status is shown by `systemctl status`.
void NotifyReady(std::string_view status);
// A reload starts (a READY=1 follows when it is done).
void NotifyReloading();
void NotifyStopping();

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_OS_NOTIFY_H_
