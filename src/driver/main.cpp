#include "driver/options.h"
#include "project_version.h"

// The updater's command line has no room for a --version option, so its
// version is kept in the program file in the what(1) form, where the viewer
// (and `what`, or `strings | grep @(#)`) can read it. Nothing refers to it:
// `retain` keeps the linker's removal of unused sections from dropping it.
[[gnu::used, gnu::retain]] static const char kVersionMark[] = "@(#)scanner-update " SCANNER_UPDATE_VERSION;

int main(int argc, char** argv) { return updater_main(argc, argv); }
