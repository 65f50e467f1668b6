/*
 * Checks the owner look-up twice: find_socket_inode against a fixed table text, and
 * connection_owner against a real loopback connection. The live test holds both ends in one
 * process and then closes the client end, so one connection yields all three answers in turn.
 */
#include "peer_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace {

sockaddr_in loopback(const char* address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  // The port comes in host order and is stored in network order, as the kernel's own calls fill
  // it.
  result.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &result.sin_addr);
  return result;
}

TEST(FindSocketInode, MatchesBothAddressesOfAnOpenSocket) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:A000 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:B123 0100007F:A000 01 00000000:00000000 00:00000000 00000000     0        "
      "0 222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:B124 0100007F:A000 06 00000000:00000000 03:00000B22 00000000     0        "
      "0 0 3 0000000000000000\n"
      "   3: 0200007F:B125 0100007F:A000 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 333 1 0000000000000000 20 4 30 10 -1\n";
  const sockaddr_in server = loopback("127.0.0.1", 0xA000);
  struct Case {
    sockaddr_in client;
    unsigned long inode;
  };
  const Case cases[] = {
      {loopback("127.0.0.1", 0xB123), 222},
      {loopback("127.0.0.1", 0xB124), 0},  // closed: no inode any more
      {loopback("127.0.0.2", 0xB125), 333},
      {loopback("127.0.0.1", 0xB125), 0},  // another address
      {loopback("127.0.0.1", 0xA000), 0},  // the listener's own line
  };
  for (const Case& c : cases) EXPECT_EQ(find_socket_inode(table, c.client, server), c.inode);
  // An empty text has no lines to search and gives 0, the same as no match.
  EXPECT_EQ(find_socket_inode("", cases[0].client, server), 0u);
}

TEST(ConnectionOwner, TellsWhoHoldsTheClientEnd) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel pick a free one; getsockname below writes the real port back, which
  // connect and the look-up need.
  sockaddr_in server = loopback("127.0.0.1", 0);
  socklen_t size = sizeof server;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&server), &size), 0);

  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Returns before accept4 is called, because the kernel completes the connection into the listen
  // queue; one thread is enough.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  sockaddr_in client_address{};
  // accept4 reads the size as the room available and overwrites it, so it is set again.
  size = sizeof client_address;
  UniqueFd accepted(
      ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&client_address), &size, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);

  // The accepted socket is ours too, but its local and remote addresses are the other way round,
  // so the look-up finds the client's.
  EXPECT_EQ(connection_owner(::getpid(), client_address, server), PeerOwner::process);
  // The parent holds no such socket (a forked child would share ours).
  EXPECT_EQ(connection_owner(::getppid(), client_address, server), PeerOwner::other);
  // Only the client end closes; `accepted` stays open, and the answer must still be `gone`.
  client.reset();
  EXPECT_EQ(connection_owner(::getpid(), client_address, server), PeerOwner::gone);
}

}  // namespace
