// The updater with the network time limit cut to two seconds and the
// slow-peer limits (a whole FTP reply or proxy header block, the window of
// the minimum transfer rate) to three and four, for the end-to-end tests of stalled
// and trickling peers (the updater itself always waits 120 seconds and
// offers no way to change that).
#include <chrono>

#include "driver/options.h"
#include "source/net.h"

int main(int argc, char** argv) {
  set_network_time_limit(std::chrono::seconds(2));
  set_slow_peer_limits(std::chrono::seconds(3), std::chrono::seconds(4));
  return updater_main(argc, argv);
}
