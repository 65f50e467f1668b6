/*
 * Exercises the network layer in three ways: text parsing is run through tables of cases, line
 * reading and sending run over a local socket pair, and connecting and time limits run against
 * loopback listeners from the fake_peer helpers. Since read_line may take nothing beyond its line
 * feed, several tests follow it with a raw read of what is still on the descriptor. The time limit
 * is a process-wide setting that a socket picks up when it is opened, so the tests that shorten it
 * do so before connecting and restore it afterwards.
 */
#include "source/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "fake_peer.h"
#include "source/repository_source.h"

namespace {

using namespace std::chrono_literals;

// The two ends of a local stream connection.
struct Pipe {
  UniqueFd near, far;
  Pipe() {
    int ends[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    near.reset(ends[0]);
    far.reset(ends[1]);
  }
  void send(const std::string& text) { fake_peer::send_text(far.get(), text); }
  // Returns what is waiting at the near end, up to `most` bytes, without blocking. Nothing waiting
  // and a closed far end both give an empty string, so a test can assert that no byte arrived.
  std::string take(std::size_t most = 8192) {
    std::string got(most, '\0');
    ssize_t n = ::recv(near.get(), got.data(), most, MSG_DONTWAIT);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return got;
  }
};

// Bytes of an address in wire order, as "a.b.c.d".
std::string wire_bytes(std::uint32_t address) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// The oversized numbers are picked to catch wrapping: 4294967297 is 2^32 + 1 and would pass as 1
// in 32 bits, 4294967306 as 10. A sign is refused because the digit run at that place is empty,
// while text after the fourth number is ignored.
TEST(ParseDottedQuad, ReadsFourNumbersFirstByteFirst) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: not a dotted quad
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"010.1.1.1", "10.1.1.1"},  // no octal
      {"1.2.3.4abc", "1.2.3.4"},
      {"255.255.255.255", "255.255.255.255"},
      {" 1.2.3.4", "1.2.3.4"},
      {"10.0.0.256", nullptr},
      {"10.0.0", nullptr},
      {"-1.0.0.1", nullptr},
      {"ftp.example.org", nullptr},
      {"", nullptr},
      {"10.0.0.4294967297", nullptr},
      {"0.0.0.-15555555555555555555", nullptr},
      {"4294967306.0.0.1", nullptr},
      {"10.0.0.99999999999999999999999", nullptr},
  };
  for (const Case& c : cases) {
    std::uint32_t address = 0;
    int result = parse_dotted_quad(c.text, &address);
    if (c.address == nullptr) {
      EXPECT_EQ(result, -1) << c.text;
    } else {
      ASSERT_EQ(result, 0) << c.text;
      EXPECT_EQ(wire_bytes(address), c.address) << c.text;
    }
  }
}

// The addresses resolve_host gives, as text.
std::vector<std::string> resolved(const std::string& host) {
  std::vector<PeerAddress> addresses;
  std::vector<std::string> shown;
  if (resolve_host(host, &addresses) != 0) return {"failed"};
  for (const PeerAddress& address : addresses) shown.push_back(address.text());
  return shown;
}

TEST(ResolveHost, AddressesNeedNoLookupAndNamesResolve) {
  EXPECT_EQ(resolved("192.0.2.7"), std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(resolved("2001:db8::7"), std::vector<std::string>{"2001:db8::7"});
  EXPECT_EQ(resolved("[::1]"), std::vector<std::string>{"::1"});
  std::vector<std::string> local = resolved("localhost");
  // The name may resolve to ::1 as well, in either order, so the test looks for the IPv4 address
  // among the results instead of comparing the whole list.
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
  EXPECT_EQ(resolved("no-such-host.invalid"), std::vector<std::string>{"failed"});
}

TEST(ResolveHost, ANumberThatIsNoAddressIsRefusedWithoutALookup) {
  for (const char* host :
       {"127.0.0.4294967297", "10.0.0.4294967297", "0.0.0.-15555555555555555555", "1.2.3.4x",
        "127.0.0.1.5", "10.0.0.256", "-1.2.3.4", "127.0.0", "4294967423"}) {
    EXPECT_EQ(resolved(host), std::vector<std::string>{"failed"}) << host;
  }
  EXPECT_EQ(resolved("127.0.0.4"), std::vector<std::string>{"127.0.0.4"});
}

// A text that already starts with a bracket is left alone, port included, so brackets are not
// doubled.
TEST(UrlHost, BareIpv6AddressesGoIntoBrackets) {
  EXPECT_EQ(url_host("::1"), "[::1]");
  EXPECT_EQ(url_host("[::1]:8443"), "[::1]:8443");
  EXPECT_EQ(url_host("127.0.0.80:8080"), "127.0.0.80:8080");
  EXPECT_EQ(url_host("updates.example.org"), "updates.example.org");
}

TEST(SplitHostPort, PortAfterTheHostOrNothing) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  } cases[] = {
      {"127.0.0.80", "127.0.0.80", 21},
      {"127.0.0.80:9999", "127.0.0.80", 9999},
      {"ftp.example.org:1", "ftp.example.org", 1},
      {"mirror-2_a.example.org:65535", "mirror-2_a.example.org", 65535},
      {"127.0.0.80:02121", "127.0.0.80", 2121},
      {"10.0.0.256", "10.0.0.256", 21},  // not a dotted quad: a name to look up
      {"127.0.0.80:99999", nullptr, 0},
      {"127.0.0.80:65536", nullptr, 0},
      {"127.0.0.80:0", nullptr, 0},
      {"127.0.0.80:", nullptr, 0},
      {"127.0.0.80:21x", nullptr, 0},
      {"127.0.0.80:+21", nullptr, 0},
      {"127.0.0.80:-1", nullptr, 0},
      {"127.0.0.80:000021", nullptr, 0},
      {"127.0.0.80:21:22", nullptr, 0},
      {"127.0.0.80/junk", nullptr, 0},
      {"127.0.0.80junk", nullptr, 0},
      {"127.0.0.80.5", nullptr, 0},
      {" 127.0.0.80", nullptr, 0},
      {"user@127.0.0.80", nullptr, 0},
      {":21", nullptr, 0},
      {"", nullptr, 0},
      {"::1", "::1", 21},  // a bare IPv6 address takes no port
      {"2001:db8::7", "2001:db8::7", 21},
      {"[::1]", "::1", 21},
      {"[::1]:2121", "::1", 2121},
      {"[2001:db8::7]:65535", "2001:db8::7", 65535},
      {"[::ffff:127.0.0.80]:21", "::ffff:127.0.0.80", 21},
      {"[::1]:", nullptr, 0},
      {"[::1]:0", nullptr, 0},
      {"[::1]2121", nullptr, 0},
      {"[::1", nullptr, 0},
      {"[]", nullptr, 0},
      {"[]:21", nullptr, 0},
      {"[127.0.0.80]:21", nullptr, 0},  // brackets hold IPv6 only
      {"[ftp.example.org]:21", nullptr, 0},
      {"::1:2121:", nullptr, 0},
      {"::g", nullptr, 0},
      {"[::1]/junk", nullptr, 0},
  };
  for (const Case& c : cases) {
    std::optional<HostAndPort> split = split_host_port(c.text, 21);
    if (c.host == nullptr) {
      EXPECT_FALSE(split) << c.text;
    } else {
      ASSERT_TRUE(split) << c.text;
      EXPECT_EQ(split->host, c.host) << c.text;
      EXPECT_EQ(split->port, c.port) << c.text;
    }
  }
}

// One place of the capacity is kept for the NUL, so 256 holds 255 characters. A carriage return
// takes no place, which is why 255 characters still fit with "\r\n" after them; with 256 the
// buffer is full before the line feed is reached and the read fails.
TEST(ReadLine, LineEndsAndCapacity) {
  struct Case {
    std::string sent;
    std::size_t capacity;
    int length;  // -1: fails
    std::string text;
  } cases[] = {
      {"123456789\r\n", 256, 9, "123456789"},
      {"plain\n", 256, 5, "plain"},
      {"a\rb\r\n", 256, 2, "ab"},  // a carriage return anywhere is dropped
      {"\n", 256, 0, ""},
      {std::string(255, 'x') + "\n", 256, 255, std::string(255, 'x')},
      {std::string(255, 'x') + "\r\n", 256, 255, std::string(255, 'x')},
      {std::string(256, 'x') + "\n", 256, -1, ""},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    pipe.send(c.sent);
    std::string buffer(c.capacity, '#');
    int length = read_line(pipe.near.get(), buffer.data(), c.capacity);
    EXPECT_EQ(length, c.length) << c.sent;
    if (length >= 0) {
      EXPECT_STREQ(buffer.c_str(), c.text.c_str()) << c.sent;
    }
  }
}

TEST(ReadLine, NeverReadsPastTheLineFeed) {
  Pipe pipe;
  pipe.send("HTTP/1.0 200 OK\r\n\r\nbody bytes");
  char line[64];
  EXPECT_EQ(read_line(pipe.near.get(), line, sizeof line), 15);
  EXPECT_EQ(read_line(pipe.near.get(), line, sizeof line), 0);
  EXPECT_EQ(pipe.take(), "body bytes");
}

// The 1300 characters need three looks of at most 512 bytes: 512, 512, then the last 276 with
// their line end. The third look also sees the start of "226 done", which must stay on the
// connection for the next call.
TEST(ReadLine, LinesLongerThanOneLookAndTheRestLeftUnread) {
  std::string long_line(1300, 'l');
  {
    Pipe pipe;
    pipe.send(long_line + "\r\n226 done\r\nbody");
    std::string line(2048, '#');
    EXPECT_EQ(read_line(pipe.near.get(), line.data(), line.size()), 1300);
    EXPECT_EQ(line.c_str(), long_line);
    EXPECT_EQ(read_line(pipe.near.get(), line.data(), line.size()), 8);
    EXPECT_STREQ(line.c_str(), "226 done");
    EXPECT_EQ(pipe.take(), "body");
  }
  {
    // Too long: exactly the characters that fit are taken, the rest stays.
    Pipe pipe;
    pipe.send(long_line + "\nnext\n");
    std::string line(1000, '#');
    // Two rounds fill the buffer, 512 and then 488 bytes. read_line removes the bytes it took
    // before it reports the failure, so 300 of the 1300 characters remain.
    EXPECT_EQ(read_line(pipe.near.get(), line.data(), line.size()), -1);
    EXPECT_EQ(pipe.take(), std::string(300, 'l') + "\nnext\n");
  }
  {
    // Not a socket: the same lines, a byte per read.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd near(ends[0]), far(ends[1]);
    std::string sent = "220 ready\r\n" + long_line + "\nrest";
    // Everything is written before the first read, which works in one thread because these 1316
    // bytes fit in the pipe's buffer.
    ASSERT_EQ(::write(far.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::string line(2048, '#');
    EXPECT_EQ(read_line(near.get(), line.data(), line.size()), 9);
    EXPECT_EQ(read_line(near.get(), line.data(), line.size()), 1300);
    char rest[8];
    // The buffer has room for 8 bytes, so a count of 4 shows that exactly "rest" was left behind.
    EXPECT_EQ(::read(near.get(), rest, sizeof rest), 4);
  }
}

TEST(ReadLine, EndOfDataEndsTheLineAndIsReported) {
  Pipe pipe;
  pipe.send("last");
  pipe.far.reset();
  char line[64];
  bool end_of_data = false;
  EXPECT_EQ(read_line(pipe.near.get(), line, sizeof line, &end_of_data), 4);
  EXPECT_STREQ(line, "last");
  EXPECT_TRUE(end_of_data);
  // A peer that has said everything: an empty line, again at end of data.
  EXPECT_EQ(read_line(pipe.near.get(), line, sizeof line, &end_of_data), 0);
  EXPECT_STREQ(line, "");
  EXPECT_TRUE(end_of_data);
}

TEST(SendLine, SendsTheFormattedLineWhole) {
  Pipe pipe;
  EXPECT_EQ(send_line(pipe.far.get(), "USER %s\r\n", "anonymous"), 16);
  char line[64];
  EXPECT_EQ(read_line(pipe.near.get(), line, sizeof line), 14);
  EXPECT_STREQ(line, "USER anonymous");
}

// The 4096-byte buffer includes the NUL: 4093 characters plus "\r\n" make 4095 and fit, 4094 plus
// "\r\n" make 4096 and do not.
TEST(SendLine, RefusesALineLongerThan4095Characters) {
  Pipe pipe;
  std::string fits(4093, 'p');
  EXPECT_EQ(send_line(pipe.far.get(), "%s\r\n", fits.c_str()), 4095);
  // This also empties the connection, so the last check sees nothing but what the refused line
  // might have sent.
  EXPECT_EQ(pipe.take(8192).size(), 4095u);
  std::string too_long(4094, 'p');
  EXPECT_EQ(send_line(pipe.far.get(), "%s\r\n", too_long.c_str()), -1);
  EXPECT_EQ(pipe.take(), "");  // nothing cut reaches the peer
}

TEST(SendLine, WriteToAClosedPeerFailsWithoutEndingTheProcess) {
  Pipe pipe;
  pipe.near.reset();
  // No SIGPIPE handling in this process: a signal would end the test run.
  EXPECT_EQ(send_line(pipe.far.get(), "PASV\r\n"), -1);
}

TEST(Connect, RefusedConnectionFails) {
  std::uint32_t address = fake_peer::address_of(fake_peer::kAddress);
  int free_port;
  {
    // The listener closes at the end of this block, which leaves a port number on which nothing
    // listens any more.
    UniqueFd listener = fake_peer::listen_on(fake_peer::kAddress, 0);
    free_port = fake_peer::port_of(listener.get());
  }
  EXPECT_EQ(open_tcp(address, free_port), -1);
  // Cleared first, so the text checked below must come from connect_tcp; open_tcp leaves
  // error_text alone.
  set_error_text("");
  EXPECT_EQ(connect_tcp({ipv4_peer(address)}, free_port), -1);
  EXPECT_STREQ(error_text, "connection failed");
}

TEST(Connect, EachAddressIsTriedInOrder) {
  UniqueFd listener = fake_peer::listen_on(fake_peer::kAddress, 0);
  int port = fake_peer::port_of(listener.get());
  std::vector<PeerAddress> addresses;
  // Nothing listens on the first (another loopback address).
  addresses.push_back(ipv4_peer(fake_peer::address_of("127.0.0.10")));
  addresses.push_back(ipv4_peer(fake_peer::address_of(fake_peer::kAddress)));
  PeerAddress reached;
  UniqueFd fd(connect_tcp(addresses, port, &reached));
  ASSERT_TRUE(fd);
  EXPECT_EQ(reached.text(), fake_peer::kAddress);
}

// The first call takes "slow" off the connection before it waits for more, and failing does not
// put it back. The second call therefore returns just " but whole", 10 characters.
TEST(ReadLine, ADeadlineEndsATricklingLine) {
  Pipe pipe;
  pipe.send("slow");  // never ends its line
  char line[64];
  auto start = NetClock::now();
  EXPECT_EQ(read_line(pipe.near.get(), line, sizeof line, nullptr, start + 200ms), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // The remaining time is rounded up to whole milliseconds before each poll, so the wait does not
  // end ahead of the deadline.
  EXPECT_GE(NetClock::now() - start, 200ms);
  pipe.send(" but whole\n");
  EXPECT_EQ(read_line(pipe.near.get(), line, sizeof line, nullptr, NetClock::now() + 10s),
            10);  // the cut part is gone
}

TEST(Connect, ConnectionsAreCloseOnExecAndUseOnlyTheLowSixteenBitsOfThePort) {
  UniqueFd listener = fake_peer::listen_on(fake_peer::kAddress, 0);
  int port = fake_peer::port_of(listener.get());
  // Adding 65536 leaves the low 16 bits unchanged, so the connection still reaches the listener:
  // 40000 + 65536 = 105536, which masks back to 40000.
  UniqueFd fd(open_tcp(fake_peer::address_of(fake_peer::kAddress), port + 65536));
  ASSERT_TRUE(fd);
  EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
}

// Shortens the process-wide limit for one test and puts the 120 s default back. Sockets must be
// opened inside the test body, after SetUp, because open_tcp copies the limit into the socket's
// options.
class TimeLimit : public ::testing::Test {
 protected:
  void SetUp() override { set_network_time_limit(300ms); }
  void TearDown() override { set_network_time_limit(120s); }
};

TEST_F(TimeLimit, SilentPeerMakesReadLineFailAfterTheLimit) {
  // The kernel accepts the connection; nobody ever answers on it.
  UniqueFd listener = fake_peer::listen_on(fake_peer::kAddress, 0);
  UniqueFd fd(
      open_tcp(fake_peer::address_of(fake_peer::kAddress), fake_peer::port_of(listener.get())));
  ASSERT_TRUE(fd);
  char line[64];
  auto start = std::chrono::steady_clock::now();
  // No deadline is given, so the receive time-out set on the socket at opening is what ends this
  // call.
  EXPECT_EQ(read_line(fd.get(), line, sizeof line), -1);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
}

// The limit counts time without progress, not the whole line. Each gap is about 100 ms, under the
// 300 ms limit, and every byte received starts a new wait, so a line taking over 800 ms still
// arrives whole.
TEST_F(TimeLimit, PeerThatKeepsDeliveringNeverRunsIntoTheLimit) {
  fake_peer::Peer peer(fake_peer::kAddress, 0, [](int fd, int) {
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(100ms);
      fake_peer::send_text(fd, "x");
    }
    fake_peer::send_text(fd, "\n");
  });
  UniqueFd fd(open_tcp(fake_peer::address_of(fake_peer::kAddress), peer.port()));
  ASSERT_TRUE(fd);
  char line[64];
  EXPECT_EQ(read_line(fd.get(), line, sizeof line), 8);  // 800 ms in all
}

}  // namespace
