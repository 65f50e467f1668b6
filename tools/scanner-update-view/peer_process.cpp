#include "peer_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace {

// Far above the table of any machine these tools run on (150 bytes a
// socket), and a bound on what one look-up holds.
constexpr std::size_t kMostSocketTable = 64 * 1024 * 1024;

// "0100007F:1F90": the address as the kernel stores it and the port, in hex.
std::string proc_address(const sockaddr_in& address) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(address.sin_port)));
  return text;
}

// The kernel's table of TCP sockets, or nothing when it cannot be read.
std::string socket_table() {
  std::string text;
  if (read_whole_file("/proc/net/tcp", kMostSocketTable, text) != 0) text.clear();
  return text;
}

}  // namespace

unsigned long find_socket_inode(const std::string& proc_net_tcp, const sockaddr_in& local,
                                const sockaddr_in& remote) {
  const std::string wanted_local = proc_address(local);
  const std::string wanted_remote = proc_address(remote);
  std::istringstream lines(proc_net_tcp);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    // sl local rem st queues timer retransmits uid timeout inode ...
    std::istringstream fields(line);
    std::string slot, local_field, remote_field, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local_field >> remote_field >> state >> queues >> timer >>
          retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (local_field == wanted_local && remote_field == wanted_remote && inode != 0) return inode;
  }
  return 0;
}

bool process_holds_socket(pid_t pid, unsigned long inode) {
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  UniqueDir entries(::opendir(directory.c_str()));
  if (!entries) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  while (dirent* entry = ::readdir(entries.get())) {
    char target[64];
    std::string path = directory + "/" + entry->d_name;
    ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length > 0 && wanted.compare(0, std::string::npos, target, length) == 0) return true;
  }
  return false;
}

PeerOwner connection_owner(pid_t pid, const sockaddr_in& client, const sockaddr_in& server) {
  unsigned long inode = find_socket_inode(socket_table(), client, server);
  if (inode == 0) return PeerOwner::gone;
  return process_holds_socket(pid, inode) ? PeerOwner::process : PeerOwner::other;
}
