/*
 * Runs the web source against small scripted servers on a test address and checks what a fetch
 * returns, which error text it leaves and which bytes reach the local file. In the transfer tests
 * a handler gets the connection, reads the request head and sends a canned reply, while the test
 * body calls fetch on a source aimed at that peer's port. The error text is shared state that
 * outlasts a fetch, so tests that loop over fetches clear it before each case. URL building,
 * status texts and the refusals at creation are checked without any server.
 */
#include "source/web_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "files/transfer_check.h"
#include "frame_capture.h"
#include "source/net.h"

namespace {

using namespace std::chrono_literals;

// Reads one request head; its request line (without the line end), or ""
// when the client hung up first.
std::string read_request(int fd) {
  std::string request_line = fake_peer::read_line(fd);
  // The head ends at a bare line end, at most two characters long. An empty string from a closed
  // connection is just as short, so a hang-up ends the loop too.
  for (std::string line = request_line; line.size() > 2;) line = fake_peer::read_line(fd);
  while (!request_line.empty() && (request_line.back() == '\n' || request_line.back() == '\r')) {
    request_line.pop_back();
  }
  return request_line;
}

// Waits until the client closes the connection.
void wait_for_hang_up(int fd) {
  char byte;
  while (::read(fd, &byte, 1) > 0) {
  }
}

// Content-Length is computed from the body, so the client knows where the reply ends without the
// connection closing; tests that serve several requests on one connection depend on that.
std::string reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

class WebSourceTest : public NetSourceTest {
 protected:
  // Plain http to a peer on the test address.
  static std::unique_ptr<RepositorySource> source(const fake_peer::Peer& peer,
                                                  const std::string& path = "pub") {
    auto made = new_web_source(false, host_of(peer), std::nullopt, path);
    EXPECT_TRUE(made);
    return made;
  }
  // Peers are started with port 0, so the real port has to be read back from the peer.
  static std::string host_of(const fake_peer::Peer& peer) {
    return std::string(fake_peer::kAddress) + ":" + std::to_string(peer.port());
  }
};

// Only one leading slash is dropped, so "//pub/a.zip" keeps its second one, and ".." stays as
// written. Bytes from 0x80 up must be treated as unsigned: 0xc3 splits into 12 and 3 and gives
// %C3, while the line feed 0x0a gives %0A with its leading zero.
TEST(WebUrl, OneSlashAfterTheHostAndEscapedPaths) {
  struct Case {
    bool https;
    const char* path;
    const char* url;
  } cases[] = {
      {true, "pub/update.rev", "https://h:8443/pub/update.rev"},
      {false, "/pub/update.rev", "http://h:8443/pub/update.rev"},
      {false, "//pub/a.zip", "http://h:8443//pub/a.zip"},
      {true, "p u/a?b#c%d.zip", "https://h:8443/p%20u/a%3Fb%23c%25d.zip"},
      {true, "a/../b~c-d_e.f+g@h", "https://h:8443/a/../b~c-d_e.f+g@h"},
      {true, "\xc3\xa9\n", "https://h:8443/%C3%A9%0A"},
  };
  for (const Case& c : cases) EXPECT_EQ(web_url(c.https, "h:8443", c.path), c.url) << c.path;
}

TEST(HttpStatusText, FixedTextPerStatus) {
  struct Case {
    long status;
    const char* text;
  } cases[] = {
      {404, "file not found"},   {410, "file not found"},       {401, "access denied"},
      {403, "access denied"},    {407, "proxy login required"}, {400, "request refused"},
      {418, "request refused"},  {500, "server error"},         {503, "server error"},
      {302, "unexpected reply"}, {100, "unexpected reply"},
  };
  for (const Case& c : cases) EXPECT_STREQ(http_status_text(c.status), c.text) << c.status;
}

// No peer is needed, because creation only sets up the handle and the first connection is made by
// a fetch. The created cases also expect an empty error text, so success must not leave a message
// behind.
TEST_F(WebSourceTest, CreationRefusesMalformedHostsAndLoginsOverPlainHttp) {
  struct Case {
    bool https;
    const char* host;
    bool login;
    const char* text;  // nullptr: created
  } cases[] = {
      {false, "127.0.0.9:99999", false, "couldn't lookup host name"},
      {true, "127.0.0.9/junk", false, "couldn't lookup host name"},
      {true, "user@127.0.0.9", false, "couldn't lookup host name"},
      {false, "127.0.0.9", true, "login needs https"},
      {true, "127.0.0.9", true, nullptr},
      {false, "mirror.example.org:8080", false, nullptr},
  };
  for (const Case& c : cases) {
    set_error_text("");
    std::optional<WebLogin> login;
    if (c.login) login = WebLogin{"scanner", "secret"};
    auto made = new_web_source(c.https, c.host, login, "pub");
    EXPECT_EQ(made != nullptr, c.text == nullptr) << c.host;
    EXPECT_STREQ(error_text, c.text ? c.text : "") << c.host;
  }
}

// The chunked case returns 6, the sum of its chunks of 5 and 1 bytes, and the HTTP/1.0 body ends
// only when the server hangs up. Error replies leave the file empty although they carry a body. A
// body cut at 5000 of 10000 bytes fails, yet what arrived stays in the file.
TEST_F(WebSourceTest, Replies) {
  const std::string body(10000, 'b');
  struct Case {
    const char* what;
    std::string response;  // then the server hangs up
    long long result;
    const char* text;
    std::string written;
  } cases[] = {
      {"200 with a length", reply("200 OK", body), 10000, "", body},
      {"200 chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nindex\r\n1\r\n\n\r\n0\r\n\r\n", 6,
       "", "index\n"},
      {"1.0 without a length", "HTTP/1.0 200 OK\r\n\r\n" + body, 10000, "", body},
      {"empty 200", reply("200 OK", ""), 0, "", ""},
      {"404", reply("404 Not Found", "missing"), -1, "file not found", ""},
      {"410", reply("410 Gone", "gone"), -1, "file not found", ""},
      {"403", reply("403 Forbidden", "no"), -1, "access denied", ""},
      {"418", reply("418 I'm a teapot", "tea"), -1, "request refused", ""},
      {"500", reply("500 Internal Server Error", "oops"), -1, "server error", ""},
      {"redirect without a target", reply("302 Found", "elsewhere"), -1, "unexpected reply", ""},
      {"body shorter than its length",
       "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + body.substr(0, 5000), -1,
       "file cut short", body.substr(0, 5000)},
      {"no answer", "", -1, "transfer failed", ""},
      {"not http", "SSH-2.0-OpenSSH\r\n", -1, "transfer failed", ""},
  };
  for (const Case& c : cases) {
    set_error_text("");
    {
      fake_peer::Peer peer(fake_peer::kAddress, 0, [&c](int fd, int) {
        read_request(fd);
        fake_peer::send_text(fd, c.response);
      });
      EXPECT_EQ(source(peer)->fetch("update.rev", local("update.rev"), 0), c.result) << c.what;
    }
    EXPECT_STREQ(error_text, c.text) << c.what;
    // All cases write to the same local name, so this also shows that a fetch from byte 0 empties
    // the file first: "no answer" expects nothing where the case before it left 5000 bytes.
    EXPECT_EQ(contents(local("update.rev")), c.written) << c.what;
  }
}

TEST_F(WebSourceTest, OneConnectionServesEveryFetchAndRequestsAsSent) {
  // Declared outside the block so that it outlives the peer whose handler fills it.
  std::vector<std::string> requests;
  {
    fake_peer::Peer peer(fake_peer::kAddress, 0, [&requests](int fd, int) {
      // Both replies go out on the one connection, so the second fetch succeeds only if the source
      // reuses it.
      for (const char* body : {"index\n", "archive"}) {
        requests.push_back(read_request(fd));
        fake_peer::send_text(fd, reply("200 OK", body));
      }
    });
    set_network_time_limit(2s);  // a second connection would wait unserved
    auto web = source(peer, "/my repo");
    EXPECT_EQ(web->fetch("update.rev", local("update.rev"), 0), 6);
    EXPECT_EQ(web->fetch("a b.zip", local("a.zip"), 0), 7);
    web->close();
  }
  EXPECT_EQ(requests, (std::vector<std::string>{"GET /my%20repo/update.rev HTTP/1.1",
                                                "GET /my%20repo/a%20b.zip HTTP/1.1"}));
  EXPECT_EQ(contents(local("a.zip")), "archive");
}

// With 5 hops the peer answers six requests, five redirects and then the file. With 6 the client
// gives up on receiving the sixth redirect and asks no more, so the handler's next read comes back
// empty and it returns.
TEST_F(WebSourceTest, RedirectsAreFollowedFiveTimesAtMost) {
  for (int hops : {5, 6}) {
    set_error_text("");
    {
      fake_peer::Peer peer(fake_peer::kAddress, 0, [hops](int fd, int) {
        for (int hop = 0; hop <= hops; ++hop) {
          if (read_request(fd).empty()) return;
          if (hop < hops) {
            fake_peer::send_text(fd, "HTTP/1.1 302 Found\r\nLocation: /hop" + std::to_string(hop) +
                                         "\r\nContent-Length: 0\r\n\r\n");
          } else {
            fake_peer::send_text(fd, reply("200 OK", "there"));
          }
        }
      });
      long long got = source(peer)->fetch("update.rev", local("update.rev"), 0);
      if (hops == 5) {
        EXPECT_EQ(got, 5);
        EXPECT_EQ(contents(local("update.rev")), "there");
      } else {
        EXPECT_EQ(got, -1);
        EXPECT_STREQ(error_text, "too many redirects");
      }
    }
  }
}

// The peer sends 10 of the 100 promised bytes and then stays silent with the connection open, so
// only the progress callback can end the transfer. The 30 seconds are a loose bound for slow
// machines, not the expected duration.
TEST_F(WebSourceTest, StalledTransferEndsAfterTheTimeLimit) {
  set_network_time_limit(1s);
  {
    fake_peer::Peer peer(fake_peer::kAddress, 0, [](int fd, int) {
      read_request(fd);
      fake_peer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      wait_for_hang_up(fd);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(source(peer)->fetch("update.rev", local("update.rev"), 0), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
  EXPECT_STREQ(error_text, "transfer stalled");
  // Bytes still gathered in memory are written out after an aborted transfer too, so the file
  // holds what arrived before the stall.
  EXPECT_EQ(contents(local("update.rev")), "0123456789");
}

TEST_F(WebSourceTest, FailuresBeforeAnyTransfer) {
  int closed_port;
  {
    // Takes a port and gives it up at the end of the block, which leaves a port number that
    // nothing listens on.
    UniqueFd gone = fake_peer::listen_on(fake_peer::kAddress, 0);
    closed_port = fake_peer::port_of(gone.get());
  }
  write(local("update.rev"), "old");
  // The 300-character path is accepted together with "update.rev" but is too long once the
  // 210-character name is joined to it, so one source can show all three failures.
  auto unreachable =
      new_web_source(false, std::string(fake_peer::kAddress) + ":" + std::to_string(closed_port),
                     std::nullopt, std::string(300, 'p'));
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->fetch(std::string(210, 'n'), local("update.rev"), 0), -1);
  EXPECT_STREQ(error_text, "filename too long");
  EXPECT_EQ(unreachable->fetch("update.rev", local("no/such/dir/update.rev"), 0), -1);
  EXPECT_STREQ(error_text, "couldn't create file");
  // This check has to come before the last fetch. The two failures above return before they open
  // this file, whereas the next one empties it on opening and only then tries to connect.
  EXPECT_EQ(contents(local("update.rev")), "old");
  EXPECT_EQ(unreachable->fetch("update.rev", local("update.rev"), 0), -1);
  EXPECT_STREQ(error_text, "couldn't connect to host");
}

// A body of exactly the cap passes, and one byte more fails. The piece that crosses the cap is
// refused before it is written, so the file stays within 49999 bytes; its exact size depends on
// how libcurl cuts the data.
TEST_F(WebSourceTest, TransferCheckSeesEveryByteAndStopsAtItsCap) {
  const std::string body(50000, 'c');
  for (long long cap : {50000LL, 49999LL}) {
    set_error_text("");
    TransferCheck check(cap);
    {
      fake_peer::Peer peer(fake_peer::kAddress, 0, [&body](int fd, int) {
        read_request(fd);
        fake_peer::send_text(fd, reply("200 OK", body));
      });
      long long got = source(peer)->fetch("a.zip", local("a.zip"), 0, &check);
      EXPECT_EQ(got, cap == 50000 ? 50000 : -1) << cap;
    }
    if (cap == 50000) {
      // The reference takes the body in one call while the fetch feeds the check piece by piece,
      // so equal digests mean no byte was lost, repeated or reordered.
      TransferCheck reference;
      reference.take(body.data(), body.size());
      EXPECT_EQ(sha256_hex(check.finish()), sha256_hex(reference.finish()));
      EXPECT_FALSE(check.exceeded());
    } else {
      EXPECT_TRUE(check.exceeded());
      EXPECT_STREQ(error_text, kTooLargeText);
      EXPECT_LE(contents(local("a.zip")).size(), 49999u);
    }
  }
}

TEST_F(WebSourceTest, ProgressAfterEveryBlockCappedAt100) {
  const std::string body(100000, 'p');
  std::vector<Frame> frames;
  {
    FrameCapture capture;
    fake_peer::Peer peer(fake_peer::kAddress, 0, [&body](int fd, int) {
      read_request(fd);
      fake_peer::send_text(fd, reply("200 OK", body));
    });
    // The index promised less than the server sends.
    EXPECT_EQ(source(peer)->fetch("a.zip", local("a.zip"), 50000), 100000);
    frames = capture.take();
  }
  // An assertion that stops the test, since front() and back() below need at least one frame.
  // 100000 / 4096 gives 24 whole blocks.
  ASSERT_GE(frames.size(), 100000u / 4096);
  int previous = 0;
  for (const Frame& frame : frames) {
    EXPECT_EQ(frame.kind, MSG_PROGRESS);
    int percent = std::stoi(frame.text);
    // Equal values are allowed, because after the first 50000 bytes further blocks keep reporting
    // 100.
    EXPECT_GE(percent, previous);
    EXPECT_LE(percent, 100);
    previous = percent;
  }
  EXPECT_EQ(frames.back().text, "100");
  // Every block of at most 4096 bytes is reported: no more than 4096 bytes
  // (8 %) lie between two reports.
  EXPECT_LE(std::stoi(frames.front().text), 8);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].text != "100") {
      // A block is 8.19 % of the 50000 expected bytes, so whole percentages can differ by 9: five
      // blocks make 40.96 and six make 49.15, which round down to 40 and 49.
      EXPECT_LE(std::stoi(frames[i].text) - std::stoi(frames[i - 1].text), 9) << i;
    }
  }
}

}  // namespace
