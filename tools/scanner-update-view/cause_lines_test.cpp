/*
 * Checks the cause, port, hint and quoting functions against sample messages and the exact text
 * wanted for them. The inputs are plain strings and no updater is run; only the lock hint looks at
 * the real system, through the owner of the root directory. In the tables, the text streamed into
 * the expectation tells which row failed.
 */
#include "cause_lines.h"

#include <gtest/gtest.h>

namespace {

TEST(CauseLines, RelativePathsAtTheHeadAreMadeAbsolute) {
  struct Case {
    const char* cause;
    const char* shown;
  };
  // The rows up to the one with a single relative "copying" path change, and the rest come back
  // unchanged. Among those is "connecting to", which holds " to " but does not start with "copying
  // ".
  const Case cases[] = {
      {"current.rev: No such file or directory", "/opt/s/current.rev: No such file or directory"},
      {"tmp/1.1: Not a directory", "/opt/s/tmp/1.1: Not a directory"},
      {"./add_db: cannot be started: x", "/opt/s/add_db: cannot be started: x"},
      {"repo/update.rev: No such file or directory",
       "/opt/s/repo/update.rev: No such file or directory"},
      {"copying repo/u.zip to tmp/1.1/update.zip: Is a directory",
       "copying /opt/s/repo/u.zip to /opt/s/tmp/1.1/update.zip: Is a directory"},
      {"copying /srv/u.zip to tmp/u.zip: x", "copying /srv/u.zip to /opt/s/tmp/u.zip: x"},
      // Left as they are: absolute paths, URLs, servers, connections,
      // command lines.
      {"/srv/repo/update.rev: No such file", "/srv/repo/update.rev: No such file"},
      {"http://h/pub/update.rev: error: 404", "http://h/pub/update.rev: error: 404"},
      {"FTP server replied \"550 pub/x: no\"", "FTP server replied \"550 pub/x: no\""},
      {"connecting to 127.0.0.1 port 21: Connection refused",
       "connecting to 127.0.0.1 port 21: Connection refused"},
      {"./add_db 1.1-1.vdb vulndata: exited with status 2",
       "./add_db 1.1-1.vdb vulndata: exited with status 2"},
      {"the FTP server closed the connection", "the FTP server closed the connection"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(absolute_cause(c.cause, "/opt/s"), c.shown) << c.cause;
  }
  // The root installation must not add a second slash.
  EXPECT_EQ(absolute_cause("current.rev: x", "/"), "/current.rev: x");
}

TEST(CauseLines, PortsOutOfRangeAreFoundInTheHostWords) {
  using Words = std::vector<std::string>;
  struct Case {
    Words arguments;
    std::optional<std::string> port;
  };
  // The bounds are tried from both sides: 0 and 65536 are out, 65535 is in. The "-v" row shows
  // that a port is found behind an option too. In the first "ftp-socks" row the port is a bare
  // word, so 99999 is found without a colon.
  const Case cases[] = {
      {{"ftp", "h:99999", "pub"}, "99999"},
      {{"-v", "ftp", "h:0", "pub"}, "0"},
      {{"http", "h:65536", "pub"}, "65536"},
      {{"https", "[::1]:70000", "pub"}, "70000"},
      {{"ftp-wwwproxy", "proxy:3128", "h:123456", "pub"}, "123456"},
      {{"ftp-socks", "s", "99999", "h", "pub"}, "99999"},
      {{"ftp-socks", "s", "1080", "h:80000", "pub"}, "80000"},
      {{"ftp", "h:21", "pub"}, std::nullopt},
      {{"ftp", "h:65535", "pub"}, std::nullopt},
      {{"ftp", "h", "p:99999"}, std::nullopt},  // a path, not a host
      {{"ftp", "h:x", "pub"}, std::nullopt},    // no number: the updater says so
      {{"file", "h:99999"}, std::nullopt},
      {{"ftp", "::1", "pub"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<PortOutOfRange> found = port_out_of_range(c.arguments);
    // An absent result is turned into std::nullopt, so rows that expect no port compare without a
    // dereference.
    EXPECT_EQ(found ? std::optional<std::string>(found->port) : std::nullopt, c.port)
        << c.arguments[1];
  }
}

TEST(CauseLines, HintsOnlyWhereTheCauseIsKnown) {
  // The blank in the path forces quotes in the revision hint, and the bad port serves the rows
  // with an unreachable repository. Rows that expect nothing show that this port alone brings no
  // hint to other errors.
  FailureContext context{"/opt/my scanner", {"ftp", "h:99999", "pub"}};
  const std::string revision =
      "give the installed revision with: echo REVISION > "
      "'/opt/my scanner/current.rev'";
  const std::string port =
      "port 99999 in h:99999 is out of range: a port is a number from 1 "
      "to 65535";
  struct Case {
    const char* error;
    const char* cause;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {"Could not discover current revision",
       "/opt/my scanner/current.rev: No such file or directory", revision},
      {"Could not discover current revision",
       "/opt/my scanner/current.rev: its first line does not hold one revision alone", revision},
      {"Could not discover current revision", "/opt/my scanner/current.rev: Permission denied",
       std::nullopt},
      {"Could not discover current revision", "", std::nullopt},
      {"Could not reach update repository: couldn't lookup host name", "", port},
      {"Could not retrieve the update database: connection failed", "", port},
      {"Couldn't extract new files", "", std::nullopt},
      {"Could not open lock file .scanner-update.lock: Read-only file system", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_hint(c.error, c.cause, context), c.hint) << c.error << " / " << c.cause;
  }
  // With the port in range, the same kind of error has no hint.
  context.updater_arguments = {"ftp", "h:21", "pub"};
  EXPECT_EQ(failure_hint("Could not reach update repository: x", "", context), std::nullopt);

  context.installation = "/";  // owned by root here or anywhere
  std::optional<std::string> lock =
      failure_hint("Could not open lock file .scanner-update.lock: Permission denied", "", context);
  // Ends the test when there is no hint, as the next line dereferences it.
  ASSERT_TRUE(lock);
  EXPECT_EQ(*lock, "run it as root or as the installation's owner, root (the owner of /)");
}

TEST(CauseLines, ShellWordsAreQuotedWhereNeeded) {
  EXPECT_EQ(shell_word("/opt/scanner/current.rev"), "/opt/scanner/current.rev");
  EXPECT_EQ(shell_word("/opt/a b"), "'/opt/a b'");
  // The C++ literal doubles the backslash; the shell word itself holds one.
  EXPECT_EQ(shell_word("/opt/it's"), "'/opt/it'\\''s'");
  EXPECT_EQ(shell_word("/opt/$x"), "'/opt/$x'");
}

}  // namespace
