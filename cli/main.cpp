// zelvo-analytics: a command-line client of the local analytics service, built on the
// analytics library as an application would use it. See 'zelvo-analytics --help'.
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/platform.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args = Zelvo::Cli::ProgramArguments(argc, argv);
  const int status = Zelvo::Cli::RunCommandLine(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
