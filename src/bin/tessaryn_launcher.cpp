// tessaryn-launcher: starts the desktop application and relays its requests
// to the service.
#include "launcher/launcher_command.h"

int main(int argc, char** argv) { return tessaryn::launcher::launcher_main(argc, argv); }
