/*
 * Drives the FTP source against a scripted server and checks both what the client gets and which
 * commands it sent. A test fills an FtpScript, starts a FakeFtp with it, and serve_ftp then
 * answers each control connection from the script while writing the commands into an FtpLog. The
 * server side writes that log while it runs, so tests read it only after the block that holds the
 * server has closed. The source must drop its control connection before the server goes, because
 * serve_ftp keeps reading commands until the connection ends. The PASV, EPSV and reply parsers are
 * also called directly, without a server.
 */
#include "source/ftp_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "fake_peer.h"
#include "files/transfer_check.h"
#include "report/failure_cause.h"
#include "source/net.h"
#include "source/repository_source.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a scripted FTP server answers; the defaults make a well-behaved one.
struct FtpScript {
  // The default codes are the ones ftp_login and ftp_retrieve ask for: 220, then 331 leading to
  // PASS, 230, 200, 150 and finally 226. A test that changes one reply therefore knows which step
  // its failure comes from.
  std::string greeting = "220 ready\r\n";
  std::string user_reply = "331 password please\r\n";
  std::string pass_reply = "230 logged in\r\n";
  std::string type_reply = "200 binary\r\n";
  std::string pasv_host = "127,0,0,9";  // the host numbers the PASV reply names
  std::string pasv_reply;               // when set, replaces the whole PASV reply
  std::string retr_reply = "150 sending\r\n";
  std::string after_reply = "226 done\r\n";
  // Ends the session before any command is read, so the client meets the end of data during or
  // right after the greeting.
  bool hang_up_after_greeting = false;
  bool data_silent = false;  // never sends on, nor closes, the data connection
  // Keyed by the path exactly as RETR carries it, directory included, such as "pub/update.rev". A
  // path that is not a key is answered with 550.
  std::map<std::string, std::string> files;
};

// The commands a scripted server received, per control connection.
struct FtpLog {
  // One inner list per control connection, in the order served, with line endings removed. The
  // outer size is thus the number of connections made.
  std::vector<std::vector<std::string>> sessions;
  // One bad line in any session clears this, and nothing sets it again.
  bool every_line_ends_in_cr_lf = true;
};

// Answers one RETR: a missing file gets 550, a scripted refusal gets no data, and otherwise the
// contents go out, the data connection closes and the closing reply follows.
void serve_retr(int control, int data_listener, const std::string& path, const FtpScript& script) {
  // ftp_retrieve connects to the data port before it sends RETR, so a connection is already
  // waiting here, even when the file turns out to be missing.
  UniqueFd data = fake_peer::accept_one(data_listener);
  auto file = script.files.find(path);
  if (file == script.files.end()) {
    fake_peer::send_text(control, "550 " + path + ": No such file\r\n");
    return;
  }
  fake_peer::send_text(control, script.retr_reply);
  // Only a 1xx reply announces data. After any other, such as 451, returning closes the data
  // connection with nothing sent.
  if (!script.retr_reply.starts_with("1")) return;
  if (script.data_silent) {
    fake_peer::read_line(data.get());  // waits until the client gives up
    return;
  }
  fake_peer::send_text(data.get(), file->second);
  // The file has no announced length, so closing the data connection is what marks its end. It has
  // to come before the closing reply, which the client reads only once its copy is over.
  data.reset();
  fake_peer::send_text(control, script.after_reply);
}

// Serves one control connection from greeting to hang-up. Replies come from the script whatever
// the user name or password is; the only state kept between commands is the listener opened by the
// latest PASV, which the next RETR uses.
void serve_ftp(int control, const FtpScript& script, FtpLog& log) {
  // Entered before the greeting, so a connection that never sends a command still counts as a
  // session.
  log.sessions.emplace_back();
  fake_peer::send_text(control, script.greeting);
  if (script.hang_up_after_greeting) return;
  UniqueFd data_listener;
  for (;;) {
    std::string line = fake_peer::read_line(control);
    // A blank command line would still hold its line ending, so an empty string means there is
    // nothing more to read.
    if (line.empty()) return;
    if (!line.ends_with("\r\n")) log.every_line_ends_in_cr_lf = false;
    // Cuts at the first CR or LF; when there is neither, the whole line is kept.
    std::string command = line.substr(0, line.find_first_of("\r\n"));
    log.sessions.back().push_back(command);
    if (command.starts_with("USER ")) {
      fake_peer::send_text(control, script.user_reply);
    } else if (command.starts_with("PASS ")) {
      fake_peer::send_text(control, script.pass_reply);
    } else if (command == "TYPE I") {
      fake_peer::send_text(control, script.type_reply);
    } else if (command == "PASV") {
      // Port 0 lets the system pick a free port, and a new listener replaces the one of the PASV
      // before, so each retrieval has a port of its own.
      data_listener = fake_peer::listen_on(fake_peer::kAddress, 0);
      int port = fake_peer::port_of(data_listener.get());
      // The port goes out as a high and a low byte: 5001 becomes "19,137", as 19 * 256 + 137 =
      // 5001. A scripted reply is sent as it stands, without the real port.
      fake_peer::send_text(control, !script.pasv_reply.empty()
                                        ? script.pasv_reply
                                        : "227 Entering Passive Mode (" + script.pasv_host + "," +
                                              std::to_string(port / 256) + "," +
                                              std::to_string(port % 256) + ").\r\n");
    } else if (command.starts_with("RETR ")) {
      serve_retr(control, data_listener.get(), command.substr(5), script);
    } else {
      // REST and EPSV end up here too, as the script has no answer for them.
      fake_peer::send_text(control, "500 unknown\r\n");
    }
  }
}

// A scripted FTP server on port 21 of the test address for `sessions`
// control connections; `log` may be read once the server is gone.
class FakeFtp {
 public:
  // `log` is captured by reference and must outlive the server. `sessions` has to cover every
  // login a test expects, including the one after a failed retrieval.
  FakeFtp(FtpScript script, FtpLog& log, int sessions = 1)
      : script_(std::move(script)),
        peer_(
            fake_peer::kAddress, 21, [this, &log](int fd, int) { serve_ftp(fd, script_, log); },
            sessions) {}

 private:
  // Declared before peer_ because the peer's handler reads it: members are built in this order and
  // destroyed in reverse, so the script exists for as long as the peer does.
  FtpScript script_;
  fake_peer::Peer peer_;
};

// Fixture for the tests that need a source with the usual login; its helper keeps the host fixed
// and lets a test vary path, user and password.
class FtpSourceTest : public NetSourceTest {
 protected:
  // Making a source only resolves the host. The connection and login wait for the first fetch, so
  // a source may exist before any server listens.
  static std::unique_ptr<RepositorySource> source(const std::string& path = "pub",
                                                  const std::string& user = "anonymous",
                                                  const std::string& password = "root@") {
    auto made = new_ftp_source(fake_peer::kAddress, user, password, path);
    EXPECT_TRUE(made);
    return made;
  }
};

TEST_F(FtpSourceTest, OneLoginServesTwoFetchesOnOneControlConnection) {
  FtpScript script;
  script.files = {{"pub/update.rev", "a b c.zip 5\n"}, {"pub/c.zip", std::string(10000, 'z')}};
  FtpLog log;
  {
    FakeFtp server(script, log);
    auto ftp = source();
    EXPECT_EQ(ftp->fetch("update.rev", local("update.rev"), 0), 12);
    EXPECT_EQ(ftp->fetch("c.zip", local("c.zip"), 10000), 10000);
    // Ends the control connection, which lets serve_ftp return and the server finish at the end of
    // the block.
    ftp->close();
  }
  ASSERT_EQ(log.sessions.size(), 1u);
  EXPECT_EQ(log.sessions[0],
            (std::vector<std::string>{"USER anonymous", "PASS root@", "TYPE I", "PASV",
                                      "RETR pub/update.rev", "PASV", "RETR pub/c.zip"}));
  EXPECT_TRUE(log.every_line_ends_in_cr_lf);
  EXPECT_EQ(contents(local("update.rev")), "a b c.zip 5\n");
  EXPECT_EQ(contents(local("c.zip")), std::string(10000, 'z'));
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(local("c.zip")).permissions(), fs::perms(0644 & ~mask));
}

// A transfer longer than its check allows is cut short: the fetch fails with
// a text of its own and the next fetch starts on a new control connection.
TEST_F(FtpSourceTest, CheckedFetchStopsPastTheCap) {
  FtpScript script;
  script.files = {{"pub/big.zip", std::string(100000, 'b')}, {"pub/update.rev", "index\n"}};
  FtpLog log;
  {
    // Two sessions, because the failed retrieval drops the control connection and the next fetch
    // has to log in again.
    FakeFtp server(script, log, 2);
    auto ftp = source();
    TransferCheck check(1000);
    EXPECT_EQ(ftp->fetch("big.zip", local("big.zip"), 1000, &check), -1);
    EXPECT_TRUE(check.exceeded());
    EXPECT_STREQ(error_text, "file is larger than allowed");
    // The file holds 100000 bytes and the cap is 1000: what was copied before the stop may stay in
    // the local file, but nothing past the cap is written.
    EXPECT_LE(fs::file_size(local("big.zip")), 1000u);
    // The cap equals the length of "index\n", showing that reaching it exactly does not count as
    // exceeding it.
    TransferCheck index_check(6);
    EXPECT_EQ(ftp->fetch("update.rev", local("update.rev"), 0, &index_check), 6);
    EXPECT_FALSE(index_check.exceeded());
    ftp->close();
  }
  EXPECT_EQ(log.sessions.size(), 2u);
}

TEST_F(FtpSourceTest, ServerVariationsThatStillSucceed) {
  struct Case {
    const char* what;
    void (*change)(FtpScript&);
    std::vector<std::string> commands;
  } cases[] = {
      {"USER answered 230 sends no PASS",
       [](FtpScript& s) { s.user_reply = "230 welcome\r\n"; },
       {"USER anonymous", "TYPE I", "PASV", "RETR pub/update.rev"}},
      {"multi-line greeting with odd text lines",
       [](FtpScript& s) {
         // After "220-" only a line that begins with a digit can end the reply. The blank line,
         // the indented "220" and "notes" are skipped, and "220 go" closes the greeting.
         s.greeting = "220-Welcome\r\n\r\n  220 not the end\r\nnotes\r\n220 go\r\n";
       },
       {"USER anonymous", "PASS root@", "TYPE I", "PASV", "RETR pub/update.rev"}},
      {"RETR answered 125",
       [](FtpScript& s) { s.retr_reply = "125 here it comes\r\n"; },
       {"USER anonymous", "PASS root@", "TYPE I", "PASV", "RETR pub/update.rev"}},
      {"PASV naming another host: the data goes to the server's own address",
       [](FtpScript& s) { s.pasv_host = "10,0,0,5"; },
       {"USER anonymous", "PASS root@", "TYPE I", "PASV", "RETR pub/update.rev"}},
  };
  for (const Case& c : cases) {
    FtpScript script;
    c.change(script);
    script.files = {{"pub/update.rev", "index\n"}};
    FtpLog log;
    {
      FakeFtp server(script, log);
      // The temporary source is destroyed at the end of this statement and closes its connection,
      // so the server can finish when the block ends.
      EXPECT_EQ(source()->fetch("update.rev", local("update.rev"), 0), 6) << c.what;
    }
    ASSERT_EQ(log.sessions.size(), 1u) << c.what;
    EXPECT_EQ(log.sessions[0], c.commands) << c.what;
  }
}

// The source opens and truncates the local file only after a successful login, so each refusal
// here must leave "old" in place. The long greeting has 4 + 252 = 256 characters, which leaves no
// room for the terminator in the 256-byte buffer of read_reply.
TEST_F(FtpSourceTest, LoginFailuresLeaveTheLocalFileUntouched) {
  struct Case {
    const char* what;
    void (*change)(FtpScript&);
    const char* text;
  } cases[] = {
      {"greeting 120", [](FtpScript& s) { s.greeting = "120 wait\r\n"; },
       "error talking to ftp server"},
      {"greeting of 256 characters",
       [](FtpScript& s) { s.greeting = "220 " + std::string(252, 'g') + "\r\n"; },
       "error talking to ftp server"},
      {"greeting without a code", [](FtpScript& s) { s.greeting = "hello\r\n"; },
       "error talking to ftp server"},
      {"multi-line greeting cut by end of data",
       [](FtpScript& s) {
         // "220-a" opens a multi-line reply and "b" is skipped as text, so the data ends before
         // any closing line and the reply has no code.
         s.greeting = "220-a\r\nb\r\n";
         s.hang_up_after_greeting = true;
       },
       "error talking to ftp server"},
      {"greeting of a server that then hangs up",
       [](FtpScript& s) {
         s.hang_up_after_greeting = true;
         s.greeting = "";
       },
       "error talking to ftp server"},
      {"USER refused", [](FtpScript& s) { s.user_reply = "530 no\r\n"; },
       "error logging in to ftp server"},
      {"PASS refused", [](FtpScript& s) { s.pass_reply = "530 Login incorrect.\r\n"; },
       "error logging in to ftp server"},
      {"TYPE I refused", [](FtpScript& s) { s.type_reply = "504 no\r\n"; },
       "error talking to ftp server"},
  };
  for (const Case& c : cases) {
    FtpScript script;
    c.change(script);
    write(local("update.rev"), "old");
    FtpLog log;
    {
      FakeFtp server(script, log);
      EXPECT_EQ(source()->fetch("update.rev", local("update.rev"), 0), -1) << c.what;
    }
    EXPECT_STREQ(error_text, c.text) << c.what;
    EXPECT_EQ(contents(local("update.rev")), "old") << c.what;
  }
}

// By the time a retrieval fails the local file has been truncated, so it is left empty, or holding
// the whole file when only the closing reply is wrong: 226 is accepted and 250 is not. The long
// PASV line has 4 + 508 = 512 characters and does not fit the 512-byte reply buffer with its
// terminator.
TEST_F(FtpSourceTest, RetrievalFailuresCloseTheConnectionAndTheNextFetchLogsInAgain) {
  struct Case {
    const char* what;
    void (*change)(FtpScript&);
    const char* name;
    const char* written;  // what the failed fetch leaves in the local file
  } cases[] = {
      {"missing file", [](FtpScript&) {}, "missing.zip", ""},
      {"250 after the transfer", [](FtpScript& s) { s.after_reply = "250 ok\r\n"; }, "a.zip",
       "archive"},
      {"PASV refused", [](FtpScript& s) { s.pasv_reply = "425 no\r\n"; }, "a.zip", ""},
      {"PASV reply without parenthesis",
       [](FtpScript& s) { s.pasv_reply = "227 Entering Passive Mode 127,0,0,9,4,1\r\n"; }, "a.zip",
       ""},
      {"PASV reply with five numbers",
       [](FtpScript& s) { s.pasv_reply = "227 =(127,0,0,9,4)\r\n"; }, "a.zip", ""},
      {"PASV reply with a number above 255",
       [](FtpScript& s) { s.pasv_reply = "227 =(127,0,0,9,4,256)\r\n"; }, "a.zip", ""},
      {"PASV reply line of 512 characters",
       [](FtpScript& s) { s.pasv_reply = "227 " + std::string(508, 'p') + "\r\n"; }, "a.zip", ""},
      {"RETR answered 451", [](FtpScript& s) { s.retr_reply = "451 aborted\r\n"; }, "a.zip", ""},
  };
  for (const Case& c : cases) {
    FtpScript script;
    c.change(script);
    script.files = {{"pub/a.zip", "archive"}};
    write(local("out"), "old contents");
    FtpLog log;
    {
      // The second session is for the repeated fetch, which cannot reuse a connection whose state
      // is unknown after the failure.
      FakeFtp server(script, log, 2);
      auto ftp = source();
      EXPECT_EQ(ftp->fetch(c.name, local("out"), 0), -1) << c.what;
      EXPECT_STREQ(error_text, "error retrieving file") << c.what;
      EXPECT_EQ(contents(local("out")), c.written) << c.what;
      // A second attempt logs in anew on a second control connection.
      ftp->fetch(c.name, local("out"), 0);
    }
    ASSERT_EQ(log.sessions.size(), 2u) << c.what;
    EXPECT_EQ(log.sessions[1][0], "USER anonymous") << c.what;
  }
}

// 4294967300 is 2^32 + 4 and -4294967295 is 1 - 2^32; cut to 32 bits they would pass as 4 and 1,
// so they show that the range is checked before any narrowing. With a seventh number, the last
// field is all that remains, "1,7", which is not a whole number.
TEST_F(FtpSourceTest, PasvReplyFieldsAreRangeChecked) {
  struct Case {
    const char* line;
    int port;
  } cases[] = {
      {"227 Entering Passive Mode (10,0,0,5,19,137)", 19 * 256 + 137},
      {"227 =(127,0,0,1,255,255) and more", 65535},
      {"227 ok (1,2,3,4,0,0", -1},  // no closing parenthesis
      {"227 (127,0,0,1,4294967300,1)", -1},
      {"227 (127,0,0,1,4,-4294967295)", -1},
      {"227 (127,0,0,1,99999999999999999999999,1)", -1},
      {"227 (127,0,0,1,4,1,7)", -1},
      {"227 (127,0,0,1,4, 1)", -1},
      {"227 (127,0,0,1,,1)", -1},
      {"227 Entering Passive Mode 10,0,0,5,19,137", -1},
      {"227 (10,0,0,5,19)", -1},
      {"227 (10,0,0,5,19,x)", -1},
      {"227 (10,0,0,5,-1,137)", -1},
      {"227 (10,0,0,500,19,137)", -1},
      {"227 (10,0,0,5,19,256)", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pasv_port(c.line), c.port) << c.line;
}

// The three characters after "(" must be one and the same delimiter, then one to five digits, the
// delimiter again and ")". For "123456" the parser stops after five digits and finds "6" where the
// delimiter belongs; 0 and 65536 are well formed but fall outside the port range.
TEST_F(FtpSourceTest, EpsvReplyNamesOnlyAPort) {
  struct Case {
    const char* line;
    int port;
  } cases[] = {
      {"229 Entering Extended Passive Mode (|||6446|)", 6446},
      {"229 ok (!!!65535!)", 65535},
      {"229 (|||1|) and more", 1},
      {"229 (|||0|)", -1},
      {"229 (|||65536|)", -1},
      {"229 (|||123456|)", -1},
      {"229 (|||6446)", -1},
      {"229 (||6446|)", -1},
      {"229 (|2|::1|6446|)", -1},  // an address is never followed
      {"229 (1116441)", -1},       // a digit cannot delimit
      {"229 (| ||6446|)", -1},
      {"229 Entering Extended Passive Mode |||6446|", -1},
      {"229 (||||)", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_epsv_port(c.line), c.port) << c.line;
}

// The code returned is that of the line that ends the reply, even if it differs from the first
// one, hence 221 and 2023. The last two cases mark the buffer limit: 4 + 251 = 255 characters fit
// into 256 bytes with the terminator, 256 do not.
TEST_F(FtpSourceTest, ReadReplyReadsMultiLineReplies) {
  struct Case {
    std::string sent;  // then the sender closes
    int code;
  } cases[] = {
      {"220 ready\r\n", 220},
      {"220-first\r\ntext\r\n\r\n220 last\r\n", 220},
      {"220-first\r\n 230 indented text\r\n221 ends here\r\n", 221},  // not compared
      {"220-first\r\n2023 was a year\r\nrest\r\n220 end\r\n", 2023},
      {"220-first\r\ntext\r\n", -1},  // end of data inside the reply
      {"", -1},
      {"welcome\r\n", -1},
      {"220 " + std::string(251, 't') + "\r\n", 220},
      {"220 " + std::string(252, 't') + "\r\n", -1},
  };
  for (const Case& c : cases) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd near(ends[0]), far(ends[1]);
    fake_peer::send_text(far.get(), c.sent);
    // Closing the sending end puts the end of data right after the text, so a reply that is cut
    // short fails at once instead of waiting for more.
    far.reset();
    EXPECT_EQ(read_reply(near.get()), c.code) << c.sent;
  }
}

TEST_F(FtpSourceTest, FailuresBeforeTheLocalFileIsOpened) {
  write(local("update.rev"), "old");
  // Nobody listens on port 21 of this address.
  auto unreachable = new_ftp_source("127.0.0.8", "anonymous", "x@", "pub");
  // The source is made even though nobody listens, as only the lookup happens now; the refusal
  // shows at the first fetch.
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->fetch("update.rev", local("update.rev"), 0), -1);
  EXPECT_STREQ(error_text, "connection failed");

  // The joined name is checked before the connection is opened, so the error is about the name
  // although no server is running.
  auto ftp = source(std::string(300, 'p'));
  EXPECT_EQ(ftp->fetch(std::string(210, 'n'), local("update.rev"), 0), -1);
  EXPECT_STREQ(error_text, "filename too long");
  EXPECT_EQ(contents(local("update.rev")), "old");

  // Names under ".invalid" are reserved and never resolve, so the factory itself fails and returns
  // null.
  EXPECT_FALSE(new_ftp_source("no-such-host.invalid", "anonymous", "x@", "pub"));
  EXPECT_STREQ(error_text, "couldn't lookup host name");
}

TEST_F(FtpSourceTest, HostWithAPortLogsInThere) {
  FtpScript script;
  script.files = {{"pub/update.rev", "index\n"}};
  FtpLog log;
  {
    // Uses a Peer directly because FakeFtp is tied to port 21. With port 0 the system picks the
    // port, which the host string then has to carry.
    fake_peer::Peer server(fake_peer::kAddress, 0,
                           [&](int fd, int) { serve_ftp(fd, script, log); });
    std::string host = std::string(fake_peer::kAddress) + ":" + std::to_string(server.port());
    auto ftp = new_ftp_source(host, "anonymous", "x@", "pub");
    ASSERT_TRUE(ftp);
    EXPECT_EQ(ftp->fetch("update.rev", local("update.rev"), 0), 6);
    ftp->close();
  }
  ASSERT_EQ(log.sessions.size(), 1u);
  EXPECT_EQ(log.sessions[0].back(), "RETR pub/update.rev");
}

TEST_F(FtpSourceTest, HostFollowedByAnythingButAPortIsRefused) {
  for (const char* host : {"127.0.0.9:99999", "127.0.0.9/junk", "127.0.0.9:", "127.0.0.9:0",
                           "127.0.0.9:21/", "127.0.0.9x"}) {
    // Reset for each host, so that the text checked below cannot be left over from the round
    // before.
    set_error_text("");
    EXPECT_FALSE(new_ftp_source(host, "anonymous", "x@", "pub")) << host;
    EXPECT_STREQ(error_text, "couldn't lookup host name") << host;
  }
}

TEST_F(FtpSourceTest, LocalFileThatCannotBeCreatedKeepsTheConnection) {
  FtpScript script;
  script.files = {{"pub/update.rev", "index\n"}};
  FtpLog log;
  {
    FakeFtp server(script, log);
    auto ftp = source();
    // The open fails after the login but before PASV. Nothing has been asked of the server yet, so
    // the source keeps its control connection for the next fetch.
    EXPECT_EQ(ftp->fetch("update.rev", local("no/such/dir/update.rev"), 0), -1);
    EXPECT_STREQ(error_text, "couldn't create file");
    EXPECT_EQ(ftp->fetch("update.rev", local("update.rev"), 0), 6);
  }
  ASSERT_EQ(log.sessions.size(), 1u);
  EXPECT_EQ(log.sessions[0].size(), 5u);  // one login, then PASV and RETR once
}

TEST_F(FtpSourceTest, PathsAreJoinedAsGivenAndLongerLocalFilesAreCut) {
  FtpScript script;
  // The separator is added whatever the path is: an empty path gives "/update.rev" and "pub/"
  // gives "pub//update.rev".
  script.files = {{"/update.rev", "short"}, {"pub//update.rev", "double"}};
  FtpLog log;
  // Longer than either file fetched over it, so a missing truncation would leave a tail of "o"
  // behind "short".
  write(local("update.rev"), std::string(100, 'o'));
  {
    FakeFtp server(script, log, 2);
    EXPECT_EQ(source("")->fetch("update.rev", local("update.rev"), 0), 5);
    EXPECT_EQ(contents(local("update.rev")), "short");
    EXPECT_EQ(source("pub/")->fetch("update.rev", local("update.rev"), 0), 6);
  }
  EXPECT_EQ(log.sessions[0].back(), "RETR /update.rev");
  EXPECT_EQ(log.sessions[1].back(), "RETR pub//update.rev");
}

TEST_F(FtpSourceTest, PasswordTooLongForOneLineIsNeverSentCut) {
  FtpScript script;
  FtpLog log;
  {
    FakeFtp server(script, log);
    EXPECT_EQ(source("pub", "user", std::string(5000, 's'))->fetch("x", local("x"), 0), -1);
  }
  EXPECT_STREQ(error_text, "error logging in to ftp server");
  // Only USER was received: the PASS line is refused as a whole before any of it is sent, and the
  // login ends there.
  EXPECT_EQ(log.sessions[0], std::vector<std::string>{"USER user"});
}

TEST_F(FtpSourceTest, SilentServerMakesTheLoginFailAfterTheTimeLimit) {
  set_network_time_limit(300ms);
  // The kernel accepts the connection; the server never says a word.
  UniqueFd listener = fake_peer::listen_on(fake_peer::kAddress, 21);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(source()->fetch("update.rev", local("update.rev"), 0), -1);
  // The bound is far above the 300 ms limit to allow for a slow machine; it only has to show that
  // the wait ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_STREQ(error_text, "error talking to ftp server");
}

TEST_F(FtpSourceTest, SilentDataConnectionFailsTheRetrievalAfterTheTimeLimit) {
  set_network_time_limit(300ms);
  FtpScript script;
  // The server answers 150 and then waits on the data connection. The client gives up after the
  // time limit and closes it, which in turn releases the server.
  script.data_silent = true;
  script.files = {{"pub/a.zip", "never sent"}};
  FtpLog log;
  {
    FakeFtp server(script, log);
    EXPECT_EQ(source()->fetch("a.zip", local("a.zip"), 0), -1);
  }
  EXPECT_STREQ(error_text, "error retrieving file");
}

}  // namespace

namespace {

// Run by the end-to-end tests against a real FTP server whose repository
// lacks update-1.2.zip; skipped when no server is named.
TEST(RealFtpServer, FailedFetchThenNextFetchLogsInAgain) {
  const char* host = std::getenv("SCANNER_UPDATE_TEST_FTP_HOST");
  const char* path = std::getenv("SCANNER_UPDATE_TEST_FTP_PATH");
  if (host == nullptr || path == nullptr) GTEST_SKIP() << "no FTP server named";
  // The process id keeps runs that happen at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("real_ftp_test." + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto ftp = new_ftp_source(host, "anonymous", "tester@", path);
  ASSERT_TRUE(ftp);
  EXPECT_EQ(ftp->fetch("update-1.2.zip", (dir / "missing").string(), 0), -1);
  EXPECT_STREQ(error_text, "error retrieving file");
  // This succeeds only if the source logs in again, since the failed fetch above dropped its
  // control connection.
  EXPECT_GT(ftp->fetch("update-1.1.zip", (dir / "present").string(), 0), 0);
  ftp->close();
  fs::remove_all(dir);
}

}  // namespace

// Each occurrence becomes five stars and the search goes on behind them, so a password made of
// stars is not found again in its own blanks. For "**" in "***", the first two stars become five
// and one is left over, six in all; "s3cret" twice in a row gives ten.
TEST_F(FtpSourceTest, APasswordInTheRefusalIsBlankedWhateverItIs) {
  struct Case {
    std::string password;
    std::string reply;
    std::string cause;
  } cases[] = {
      {"*", "530 * no *", "FTP server replied \"530 ***** no *****\""},
      {"**", "530 *** x", "FTP server replied \"530 ****** x\""},
      {"*****", "530 ***** x", "FTP server replied \"530 ***** x\""},
      {"s3cret", "530 s3crets3cret bad", "FTP server replied \"530 ********** bad\""},
  };
  for (const Case& c : cases) {
    FtpScript script;
    script.pass_reply = c.reply + "\r\n";
    FtpLog log;
    // The cause outlives a fetch, so it is cleared to keep one case from passing on the cause of
    // another.
    clear_failure_cause();
    {
      FakeFtp server(script, log);
      EXPECT_EQ(source("pub", "user", c.password)->fetch("update.rev", local("update.rev"), 0), -1)
          << c.password;
    }
    EXPECT_EQ(failure_cause(), c.cause) << c.password;
  }
}
