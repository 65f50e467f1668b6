#include "source/socks_relay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "fake_peer.h"
#include "source/ftp_source.h"
#include "source/net.h"
#include "source/proxy_source.h"
#include "source/repository_source.h"

namespace {

using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values) text += static_cast<char>(value);
  return text;
}

// Reads exactly `count` bytes (fewer at end of data).
std::string read_exactly(int fd, std::size_t count) {
  std::string got;
  char byte;
  while (got.size() < count && ::read(fd, &byte, 1) == 1) got += byte;
  return got;
}

class SocksRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { set_error_text(""); }
  void TearDown() override { set_network_time_limit(120s); }

  // The relay at the test address and `port`, which must resolve.
  static SocksRelay relay_at(int port, const std::string& user_id = "user") {
    std::optional<SocksRelay> relay = resolve_socks_relay(fake_peer::kAddress, port, user_id);
    EXPECT_TRUE(relay);
    return relay.value_or(SocksRelay{});
  }

  static int free_port() {
    UniqueFd listener = fake_peer::listen_on(fake_peer::kAddress, 0);
    return fake_peer::port_of(listener.get());
  }
};

TEST_F(SocksRelayTest, RequestBytesAndTunnel) {
  std::string request;
  fake_peer::Peer relay(fake_peer::kAddress, 0, [&request](int fd, int) {
    request = read_exactly(fd, 17);
    fake_peer::send_text(fd, bytes({0, 0x5a, 1, 2, 3, 4, 5, 6}) + "220 through\r\n");
  });
  UniqueFd tunnel(relay_connect(relay_at(relay.port(), "user1000"),
                                ipv4_peer(fake_peer::address_of("10.0.0.5")), 21));
  ASSERT_TRUE(tunnel);
  char line[64];
  EXPECT_EQ(read_line(tunnel.get(), line, sizeof line), 11);
  EXPECT_STREQ(line, "220 through");
  EXPECT_EQ(request, bytes({4, 1, 0, 0x15, 10, 0, 0, 5}) + "user1000" + bytes({0}));
}

TEST_F(SocksRelayTest, RelayReplies) {
  struct Case {
    const char* what;
    std::string first, second;  // two writes, 50 ms apart; then the relay hangs up
    const char* text;           // nullptr: the tunnel is granted
  } cases[] = {
      {"granted", bytes({0, 0x5a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "", nullptr},
      {"granted, split in two", bytes({0, 0x5a, 0, 0}), bytes({0, 0, 0, 0}), nullptr},
      {"refused 5B", bytes({0, 0x5b, 0, 0, 0, 0, 0, 0}), "", "socks login failed"},
      {"refused 5C", bytes({0, 0x5c, 0, 0, 0, 0, 0, 0}), "", "socks login failed"},
      {"refused 5D", bytes({0, 0x5d, 0, 0, 0, 0, 0, 0}), "", "socks login failed"},
      {"version 4 in the reply", bytes({4, 0x5a, 0, 0, 0, 0, 0, 0}), "", "socks login failed"},
      {"short reply, then end of data", bytes({0, 0x5a, 0, 0}), "", "error talking to socks host"},
      {"no reply at all", "", "", "error talking to socks host"},
  };
  for (const Case& c : cases) {
    fake_peer::Peer relay(fake_peer::kAddress, 0, [&c](int fd, int) {
      read_exactly(fd, 8 + 5);
      fake_peer::send_text(fd, c.first);
      std::this_thread::sleep_for(50ms);
      fake_peer::send_text(fd, c.second);
    });
    SocksRelay through = relay_at(relay.port());
    set_error_text("");
    UniqueFd tunnel(relay_connect(through, ipv4_peer(fake_peer::address_of("10.0.0.5")), 21));
    if (c.text == nullptr) {
      EXPECT_TRUE(tunnel) << c.what;
    } else {
      EXPECT_FALSE(tunnel) << c.what;
      EXPECT_STREQ(error_text, c.text) << c.what;
    }
  }
}

TEST_F(SocksRelayTest, UnreachableOrSilentRelay) {
  EXPECT_EQ(relay_connect(relay_at(free_port()), ipv4_peer(fake_peer::address_of("10.0.0.5")), 21),
            -1);
  EXPECT_STREQ(error_text, "couldn't connect to socks host");

  set_network_time_limit(300ms);
  UniqueFd silent = fake_peer::listen_on(fake_peer::kAddress, 0);
  SocksRelay silent_relay = relay_at(fake_peer::port_of(silent.get()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(relay_connect(silent_relay, ipv4_peer(fake_peer::address_of("10.0.0.5")), 21), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_STREQ(error_text, "error talking to socks host");
}

TEST_F(SocksRelayTest, CreationChecksThePortAndResolvesBothHostsLocally) {
  struct Case {
    const char* socks_host;
    int port;
    const char* ftp_host;
    const char* text;  // nullptr: created
  } cases[] = {
      {"127.0.0.9", 65535, "127.0.0.9", nullptr},
      {"127.0.0.9", 0, "127.0.0.9", nullptr},
      {"127.0.0.9", 65536, "127.0.0.9", "couldn't resolve socks host"},
      {"127.0.0.9", -1, "127.0.0.9", "couldn't resolve socks host"},
      {"no-such-relay.invalid", 1080, "127.0.0.9", "couldn't resolve socks host"},
      {"127.0.0.9", 1080, "no-such-host.invalid", "couldn't lookup host name"},
      {"1.2.3.4x", 1080, "127.0.0.9", "couldn't resolve socks host"},
      {"127.0.0.4294967297", 1080, "127.0.0.9", "couldn't resolve socks host"},
      {"127.0.0.9", 1080, "127.0.0.4294967297", "couldn't lookup host name"},
      {"127.0.0.9", 1080, "0.0.0.-15555555555555555555", "couldn't lookup host name"},
  };
  for (const Case& c : cases) {
    set_error_text("");
    auto source =
        new_socks_ftp_source(c.socks_host, c.port, "user", c.ftp_host, "anonymous", "x@", "pub");
    EXPECT_EQ(source != nullptr, c.text == nullptr) << c.socks_host << ":" << c.port;
    if (c.text != nullptr) {
      EXPECT_STREQ(error_text, c.text) << c.socks_host << ":" << c.port;
    }
  }
}

TEST_F(SocksRelayTest, FtpLoginThroughARefusingRelay) {
  fake_peer::Peer relay(fake_peer::kAddress, 0, [](int fd, int) {
    read_exactly(fd, 8 + 5);
    fake_peer::send_text(fd, bytes({0, 0x5b, 0, 0, 0, 0, 0, 0}));
  });
  auto source = new_socks_ftp_source(fake_peer::kAddress, relay.port(), "user", "10.0.0.5",
                                     "anonymous", "x@", "pub");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->fetch("update.rev", "/nonexistent/update.rev", 0), -1);
  EXPECT_STREQ(error_text, "socks login failed");
}

// A relay belongs to the FTP source made with it: sources made afterwards
// in the same process (a proxy source, another FTP source for the same
// server) connect to their peers directly, and the first source still goes
// through its relay.
TEST_F(SocksRelayTest, RelayStaysWithTheSourceItWasMadeFor) {
  // A relay that nobody can reach: going through it fails every connection.
  auto behind_relay = new_socks_ftp_source(fake_peer::kAddress, free_port(), "user",
                                           fake_peer::kAddress, "anonymous", "x@", "pub");
  ASSERT_TRUE(behind_relay);
  ScratchDir scratch;
  struct Case {
    const char* what;
    std::string reply;  // the peer's first words to a direct connection
    std::function<std::unique_ptr<RepositorySource>(int port)> make;
    long long result;
    const char* text;
  } cases[] = {
      {"another FTP source", "421 closing\r\n",
       [](int port) {
         return new_ftp_source(std::string(fake_peer::kAddress) + ":" + std::to_string(port),
                               "anonymous", "x@", "pub");
       },
       -1, "error talking to ftp server"},
      {"a proxy source", "HTTP/1.0 200 OK\r\n\r\nindex\n",
       [](int port) {
         return new_proxy_source(std::string(fake_peer::kAddress) + ":" + std::to_string(port),
                                 "ftp.example.org", "anonymous", "x@", "pub");
       },
       6, ""},
  };
  for (const Case& c : cases) {
    set_error_text("");
    long long result;
    {
      // Answers at once, then reads what the client sends: a direct
      // connection is answered as the source expects.
      fake_peer::Peer peer(fake_peer::kAddress, 0, [&c](int fd, int) {
        fake_peer::send_text(fd, c.reply);
        for (std::string line = "-"; !line.empty() && line != "\r\n";) {
          line = fake_peer::read_line(fd);
        }
      });
      auto source = c.make(peer.port());
      ASSERT_TRUE(source) << c.what;
      result = source->fetch("update.rev", scratch / "update.rev", 0);
      source->close();
    }
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_STREQ(error_text, c.text) << c.what;
  }
  EXPECT_EQ(behind_relay->fetch("update.rev", scratch / "relayed", 0), -1);
  EXPECT_STREQ(error_text, "couldn't connect to socks host");
}

// Copies bytes both ways between two connections until either side ends.
void splice(int a, int b) {
  char buffer[4096];
  for (;;) {
    pollfd both[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(both, 2, 5000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (both[i].revents == 0) continue;
      ssize_t got = ::read(both[i].fd, buffer, sizeof buffer);
      if (got <= 0) return;
      fake_peer::send_text(both[1 - i].fd, std::string(buffer, static_cast<std::size_t>(got)));
    }
  }
}

TEST_F(SocksRelayTest, RelayRefusingTheDataConnectionFailsTheRetrieval) {
  // An FTP server that greets, logs in anyone and offers a data port.
  fake_peer::Peer ftp(fake_peer::kAddress, 21, [](int fd, int) {
    fake_peer::send_text(fd, "220 ready\r\n");
    for (std::string line = fake_peer::read_line(fd); !line.empty();
         line = fake_peer::read_line(fd)) {
      if (line.starts_with("USER")) fake_peer::send_text(fd, "230 in\r\n");
      if (line.starts_with("TYPE")) fake_peer::send_text(fd, "200 ok\r\n");
      if (line.starts_with("PASV")) fake_peer::send_text(fd, "227 =(127,0,0,9,4,1)\r\n");
    }
  });
  // A relay that tunnels the control connection and refuses the next one.
  std::thread tunnel;
  std::string data_request;
  {
    fake_peer::Peer relay(
        fake_peer::kAddress, 0,
        [&tunnel, &data_request](int fd, int index) {
          std::string request = read_exactly(fd, 8 + 5);
          if (index == 1) {
            data_request = request;
            fake_peer::send_text(fd, bytes({0, 0x5b, 0, 0, 0, 0, 0, 0}));
            return;
          }
          int client = ::dup(fd);
          int server = open_tcp(fake_peer::address_of(fake_peer::kAddress), 21);
          fake_peer::send_text(fd, bytes({0, 0x5a, 0, 0, 0, 0, 0, 0}));
          tunnel = std::thread([client, server] {
            splice(client, server);
            ::close(client);
            ::close(server);
          });
        },
        2);
    auto source = new_socks_ftp_source(fake_peer::kAddress, relay.port(), "user",
                                       fake_peer::kAddress, "anonymous", "x@", "pub");
    EXPECT_TRUE(source);
    EXPECT_EQ(source->fetch("update.rev", "/tmp/socks_relay_test.unused", 0), -1);
    EXPECT_STREQ(error_text, "error retrieving file");
    source->close();
  }
  if (tunnel.joinable()) tunnel.join();
  ::unlink("/tmp/socks_relay_test.unused");
  // The data connection was asked of the relay, for the server's address.
  EXPECT_EQ(data_request, bytes({4, 1, 4, 1, 127, 0, 0, 9}) + "user" + bytes({0}));
}

}  // namespace
