#include "source/proxy_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/unique_fd.h"
#include "fake_peer.h"
#include "source/net.h"
#include "source/repository_source.h"

namespace {

using namespace std::chrono_literals;

// A scripted proxy on port 80 of the test address: it takes one request
// (up to its empty line) and sends `response`.
class FakeProxy {
 public:
  FakeProxy(std::string response, std::string& request)
      : response_(std::move(response)),
        peer_(fake_peer::kAddress, 80, [this, &request](int fd, int) {
          for (std::string line = "-"; !line.empty() && line != "\r\n" && line != "\n";) {
            line = fake_peer::read_line(fd);
            request += line;
          }
          fake_peer::send_text(fd, response_);
        }) {}

 private:
  std::string response_;
  fake_peer::Peer peer_;
};

class ProxySourceTest : public NetSourceTest {
 protected:
  static std::unique_ptr<RepositorySource> source(const std::string& path = "pub",
                                                  const std::string& user = "anonymous",
                                                  const std::string& password = "root@") {
    auto made = new_proxy_source(fake_peer::kAddress, "ftp.example.org", user, password, path);
    EXPECT_TRUE(made);
    return made;
  }
};

TEST_F(ProxySourceTest, RequestsAsSent) {
  struct Case {
    const char* path;
    const char* user;
    const char* password;
    const char* request_line;
  } cases[] = {
      {"pub", "anonymous", "root@", "GET ftp://ftp.example.org/pub/update.rev HTTP/1.0\r\n"},
      {"/pub", "anonymous", "root@", "GET ftp://ftp.example.org/pub/update.rev HTTP/1.0\r\n"},
      {"//pub", "anonymous", "root@", "GET ftp://ftp.example.org//pub/update.rev HTTP/1.0\r\n"},
      {"pub", "Anonymous", "pw",
       "GET ftp://Anonymous:pw@ftp.example.org/pub/update.rev HTTP/1.0\r\n"},
      {"pub", "scan ner", "p@ss:w/rd%",
       "GET ftp://scan%20ner:p%40ss%3Aw%2Frd%25@ftp.example.org/pub/update.rev HTTP/1.0\r\n"},
  };
  for (const Case& c : cases) {
    std::string request;
    {
      FakeProxy proxy("HTTP/1.0 200 OK\r\n\r\nindex\n", request);
      EXPECT_EQ(source(c.path, c.user, c.password)->fetch("update.rev", local("update.rev"), 0), 6)
          << c.request_line;
    }
    EXPECT_EQ(request, std::string(c.request_line) + "HOST: ftp.example.org\r\n\r\n");
  }
}

TEST_F(ProxySourceTest, Responses) {
  const std::string body(1000, 'b');
  struct Case {
    const char* what;
    std::string response;  // then the proxy hangs up
    long long result;
    std::string written;
  } cases[] = {
      {"1.0 with headers", "HTTP/1.0 200 OK\r\nServer: x\r\nX-A: b\r\n\r\n" + body, 1000, body},
      {"1.1 status line", "HTTP/1.1 200 Gatewaying\r\nConnection: close\r\n\r\n" + body, 1000,
       body},
      {"bare line feeds", "HTTP/1.0 200 OK\nServer: x\n\n" + body, 1000, body},
      {"status line then end of data", "HTTP/1.0 200 OK\r\n", 0, ""},
      {"404", "HTTP/1.0 404 Not Found\r\n\r\nmissing", -1, ""},
      {"1.1 404", "HTTP/1.1 404 Not Found\r\n\r\nmissing", -1, ""},
      {"HTTP/2 status line", "HTTP/2 200 OK\r\n\r\n" + body, -1, ""},
      {"no answer", "", -1, ""},
      {"status line of 1024 characters", "HTTP/1.0 200 " + std::string(1011, 'k') + "\r\n\r\n", -1,
       ""},
      {"header line of 1024 characters",
       "HTTP/1.0 200 OK\r\nX: " + std::string(1021, 'h') + "\r\n\r\n" + body, -1, ""},
      {"header line of 1023 characters",
       "HTTP/1.0 200 OK\r\nX: " + std::string(1020, 'h') + "\r\n\r\n" + body, 1000, body},
  };
  for (const Case& c : cases) {
    std::ofstream(local("out")) << "longer old contents";
    std::string request;
    {
      FakeProxy proxy(c.response, request);
      EXPECT_EQ(source()->fetch("update.rev", local("out"), 0), c.result) << c.what;
    }
    EXPECT_EQ(contents(local("out")), c.written) << c.what;
    if (c.result < 0) {
      EXPECT_STREQ(error_text, "error retrieving file") << c.what;
    }
  }
}

TEST_F(ProxySourceTest, FailuresBeforeAnyConnection) {
  std::ofstream(local("update.rev")) << "old";
  auto proxy = source(std::string(300, 'p'));
  EXPECT_EQ(proxy->fetch(std::string(210, 'n'), local("update.rev"), 0), -1);
  EXPECT_STREQ(error_text, "filename is too long");
  EXPECT_EQ(contents(local("update.rev")), "old");

  EXPECT_EQ(source()->fetch("update.rev", local("no/such/dir/update.rev"), 0), -1);
  EXPECT_STREQ(error_text, "could not create file");

  EXPECT_FALSE(new_proxy_source("no-such-proxy.invalid", "ftp.example.org", "anonymous", "x@", ""));
  EXPECT_STREQ(error_text, "couldn't look up host name");
}

TEST_F(ProxySourceTest, PortsOfTheProxyAndOfTheFtpHost) {
  struct Case {
    const char* ftp_host;
    const char* request_line;
    const char* host_header;
  } cases[] = {
      {"ftp.example.org:2121", "GET ftp://ftp.example.org:2121/pub/update.rev HTTP/1.0\r\n",
       "HOST: ftp.example.org:2121\r\n"},
      // An IPv6 host goes to the proxy in brackets, as a URL holds it.
      {"[2001:db8::21]:2121", "GET ftp://[2001:db8::21]:2121/pub/update.rev HTTP/1.0\r\n",
       "HOST: [2001:db8::21]:2121\r\n"},
      {"2001:db8::21", "GET ftp://[2001:db8::21]/pub/update.rev HTTP/1.0\r\n",
       "HOST: [2001:db8::21]\r\n"},
  };
  for (const Case& c : cases) {
    std::string request;
    std::string host_header;
    {
      fake_peer::Peer proxy(fake_peer::kAddress, 0, [&request, &host_header](int fd, int) {
        request = fake_peer::read_line(fd);
        host_header = fake_peer::read_line(fd);
        while (fake_peer::read_line(fd).size() > 2) {
        }
        fake_peer::send_text(fd, "HTTP/1.0 200 OK\r\n\r\nindex\n");
      });
      std::string proxy_host =
          std::string(fake_peer::kAddress) + ":" + std::to_string(proxy.port());
      auto source = new_proxy_source(proxy_host, c.ftp_host, "anonymous", "x@", "pub");
      ASSERT_TRUE(source) << c.ftp_host;
      EXPECT_EQ(source->fetch("update.rev", local("update.rev"), 0), 6) << c.ftp_host;
    }
    EXPECT_EQ(request, c.request_line);
    EXPECT_EQ(host_header, c.host_header);
  }
}

TEST_F(ProxySourceTest, HostsFollowedByAnythingButAPortAreRefused) {
  struct Case {
    const char* proxy_host;
    const char* ftp_host;
  } cases[] = {
      {"127.0.0.9:99999", "ftp.example.org"}, {"127.0.0.9/junk", "ftp.example.org"},
      {"127.0.0.9:", "ftp.example.org"},      {"127.0.0.9", "ftp.example.org:99999"},
      {"127.0.0.9", "ftp.example.org/junk"},  {"127.0.0.9", "user@ftp.example.org"},
  };
  for (const Case& c : cases) {
    set_error_text("");
    EXPECT_FALSE(new_proxy_source(c.proxy_host, c.ftp_host, "anonymous", "x@", "pub"))
        << c.proxy_host << " " << c.ftp_host;
    EXPECT_STREQ(error_text, "couldn't look up host name") << c.proxy_host << " " << c.ftp_host;
  }
}

TEST_F(ProxySourceTest, SilentProxyFailsAfterTheTimeLimit) {
  set_network_time_limit(300ms);
  UniqueFd silent = fake_peer::listen_on(fake_peer::kAddress, 80);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(source()->fetch("update.rev", local("update.rev"), 0), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_STREQ(error_text, "error retrieving file");
}

}  // namespace
