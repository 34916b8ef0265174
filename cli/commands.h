// The commands of zelvo-analytics. Each writes its results to `out` and its complaints to
// `err` and returns the tool's exit status (cli/options.h).
#ifndef ZELVO_CLI_COMMANDS_H_
#define ZELVO_CLI_COMMANDS_H_

#include <ostream>
#include <string>
#include <vector>

#include "cli/options.h"

namespace Zelvo {
namespace Cli {

int RunRegister(const Invocation& inv, std::ostream& out, std::ostream& err);
int RunSend(const Invocation& inv, std::ostream& out, std::ostream& err);
int RunConsentGet(const Invocation& inv, std::ostream& out, std::ostream& err);
int RunConsentSet(const Invocation& inv, std::ostream& out, std::ostream& err);
int RunDocuments(const Invocation& inv, std::ostream& out, std::ostream& err);
// cli/stored_events.cpp
int RunEvents(const Invocation& inv, std::ostream& out, std::ostream& err);
int RunStatus(const Invocation& inv, std::ostream& out, std::ostream& err);
int RunBackup(const Invocation& inv, std::ostream& out, std::ostream& err);
// cli/forward_status.cpp
int RunForwardStatus(const Invocation& inv, std::ostream& out, std::ostream& err);
// cli/dashboard.cpp (cli/dashboard_none.cpp where the build has no device view); the row of
// the command table in cli/dashboard_command.cpp
int RunDashboard(const Invocation& inv, std::ostream& out, std::ostream& err);
CommandSpec DashboardCommand();

// Runs the parsed command line (help and version included).
int Run(const Invocation& inv, std::ostream& out, std::ostream& err);

// The whole tool: the command line (argv[1..]) read and run; the exit status.
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_COMMANDS_H_
