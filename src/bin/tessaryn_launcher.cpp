// tessaryn-launcher: starts the desktop application and relays its requests
// to the service.

#include <csignal>

#include "launcher/launcher_command.h"

int main(int argc, char** argv) {
  // An application or a console that closes its end early must make a write
  // fail, not end the launcher.
  std::signal(SIGPIPE, SIG_IGN);
  return tessaryn::launcher::launcher_main(argc, argv);
}
