// Reading what the service stored, straight from its SQLite database, read only.
#ifndef ZELVO_CLI_STORED_EVENTS_H_
#define ZELVO_CLI_STORED_EVENTS_H_

#include <string>
#include <string_view>

namespace Zelvo {
namespace Cli {

// The service's default database: $XDG_STATE_HOME/zelvo-analytics/analytics.db, else
// $HOME/.local/state/zelvo-analytics/analytics.db; empty when neither variable is set.
std::string DefaultDatabasePath(const char* xdgStateHome, const char* home);

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_STORED_EVENTS_H_
