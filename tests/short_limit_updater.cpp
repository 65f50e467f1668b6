// The updater with the network time limit cut to two seconds, for the
// end-to-end tests of stalled transfers (the updater itself always waits
// 120 seconds and offers no way to change that).
#include <chrono>

#include "driver/options.h"
#include "source/net.h"

int main(int argc, char** argv) {
  set_network_time_limit(std::chrono::seconds(2));
  return updater_main(argc, argv);
}
