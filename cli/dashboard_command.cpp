// "dashboard": the row of the command table; the command itself is in cli/dashboard.cpp
// (Linux) or cli/dashboard_none.cpp.
#include "cli/commands.h"

namespace Zelvo {
namespace Cli {

// Apart from the command itself, so that the table has the same row and help whichever
// RunDashboard the build links in.
CommandSpec DashboardCommand() {
  return {"dashboard",
          "",
          "show what the service stored in the browser",
          "Serves the device view: a page in the browser over the service's database,\n"
          "read only, that shows the applications and their data classes, the events\n"
          "over time, the latest records, the consent record, forwarding and storage.\n"
          "Prints the page's address, with a random token that every request must\n"
          "carry, and serves until Ctrl-C. The service does not have to be running,\n"
          "and is never held up by the view. See docs/dashboard.md.\n",
          {{"db", "FILE", "the service's database (default as for 'events')"},
           {"listen", "HOST:PORT",
            "where to serve (default 127.0.0.1:0, any free port); a\n"
            "loopback address unless --allow-remote"},
           {"allow-remote", "", "allow a --listen address that other machines can reach"}},
          0,
          0,
          RunDashboard};
}

}  // namespace Cli
}  // namespace Zelvo
