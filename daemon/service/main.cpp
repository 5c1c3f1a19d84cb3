/*
 * Hands the process's arguments to brantel_daemon::main and returns its exit code.
 */
#include "daemon/service/cli.hpp"

int main(int argc, char** argv) { return brantel_daemon::main(argc, argv); }
