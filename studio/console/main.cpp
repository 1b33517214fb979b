/*
 * Hands the arguments to RunCastdesk and exits with its result.
 */
#include "studio/console/console_main.h"

int main(int argc, char** argv) { return RunCastdesk(argc, argv); }
