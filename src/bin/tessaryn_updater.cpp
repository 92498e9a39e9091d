// tessaryn-updater: verifies, stages and installs an update; one mode per
// process of the update chain.

#include <csignal>

#include "updater/command.h"

int main(int argc, char** argv) {
  // A tool whose streams we share may close them early; a write must fail,
  // not end the updater.
  std::signal(SIGPIPE, SIG_IGN);
  return tessaryn::updater::updater_main(argc, argv);
}
