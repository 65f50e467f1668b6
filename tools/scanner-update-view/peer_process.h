// Tells whether the client end of an accepted TCP connection on this host
// belongs to a given process. The socket option that names a peer's process
// carries nothing for TCP on Linux, so the client's socket is found by its
// addresses in /proc/net/tcp and looked for among the process's descriptors.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

enum class PeerOwner {
  process,  // the process holds the client socket
  other,    // some other process holds it
  gone,     // nobody holds it any more: its owner closed it or ended
};

// Who holds the client end of the connection from `client` to `server`
// (the addresses as accept() and getsockname() give them).
PeerOwner connection_owner(pid_t pid, const sockaddr_in& client, const sockaddr_in& server);

// The inode of the socket whose local address is `local` and whose remote
// address is `remote` in the text of /proc/net/tcp; 0 when no open socket
// has them (a closed socket lingers there with inode 0).
unsigned long find_socket_inode(const std::string& proc_net_tcp, const sockaddr_in& local,
                                const sockaddr_in& remote);

// True when one of `pid`'s descriptors is the socket with `inode`.
bool process_holds_socket(pid_t pid, unsigned long inode);
