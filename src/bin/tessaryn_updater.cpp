// tessaryn-updater: verifies, stages and installs an update; one mode per
// process of the update chain.

#include <csignal>

#include "platform/process.h"
#include "updater/command.h"

int main(int argc, char** argv) {
  // The service starts the staged updater gated: it runs once it is out of
  // the service's unit, whose stop would end it and what it starts.
  tessaryn::platform::pass_start_gate();
  // A tool whose streams we share may close them early; a write must fail,
  // not end the updater.
  std::signal(SIGPIPE, SIG_IGN);
  return tessaryn::updater::updater_main(argc, argv);
}
