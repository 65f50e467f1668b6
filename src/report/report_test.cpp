/*
 * Covers reporting from the rendered console text down to the bytes on the link. Expected frames
 * are spelled out as literals or built by frame_bytes(), which runs send_message() over a socket
 * pair. The batch test points the process-wide front_end_fd at its own socket and has to put the
 * old value back, because report() reads it on each call that reaches the link. The tests that end
 * the process run as death tests.
 */
#include "report/report.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/unique_fd.h"
#include "frame_capture.h"
#include "report/front_end.h"

namespace {

// Renders each case twice, with an empty prefix and with a timestamp. MSG_FILE and MSG_COMMENT
// come out the same both times, as they carry no prefix, and MSG_PROGRESS stays empty even when
// verbose. Kind 30 has no case of its own and takes the default branch. A text that already ends
// in a newline gets a second one.
TEST(RenderConsole, EveryKind) {
  const std::string ts = "Thu Dec  3 09:05:07: ";
  struct Case {
    MessageKind kind;
    bool verbose;
    std::string text, plain, stamped;
  } cases[] = {
      {MSG_ERROR, false, "Could not find next revision", "Error: Could not find next revision\n",
       ts + "Error: Could not find next revision\n"},
      {MSG_STATUS, false, "Up to date", "Up to date\n", ts + "Up to date\n"},
      {MSG_PROGRESS, true, "57", "", ""},
      {MSG_VERBOSE, false, "step", "", ""},
      {MSG_VERBOSE, true, "step", "step\n", ts + "step\n"},
      {MSG_SIGNATURE, false, "AB  u.zip", "AB  u.zip\n", ts + "AB  u.zip\n"},
      {MSG_SIGNATURE_END, false, "done", "done\n", ts + "done\n"},
      {MSG_FILE, false, "", "  FILE: \n", "  FILE: \n"},
      {MSG_COMMENT, false, "a\nb", "COMMENT: a\nb\n", "COMMENT: a\nb\n"},
      {30, false, "other", "other\n", ts + "other\n"},
      {MSG_ERROR, false, "Could not save the update database\n",
       "Error: Could not save the update database\n\n",
       ts + "Error: Could not save the update database\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_console(c.kind, c.text, c.verbose, ""), c.plain) << c.kind << c.text;
    EXPECT_EQ(render_console(c.kind, c.text, c.verbose, ts), c.stamped) << c.kind << c.text;
  }
}

TEST(TimestampPrefix, WeekdayMonthDayTimeWithoutYear) {
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 3;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 7;
  // Lets mktime() work out daylight saving itself. It reads the fields as local time and ctime_r()
  // converts back to local time, so the expected text does not depend on the time zone of the
  // host.
  when.tm_isdst = -1;
  EXPECT_EQ(timestamp_prefix(std::mktime(&when)), "Thu Dec  3 09:05:07: ");
}

// Returns the bytes send_message() writes for one frame. Nothing reads until the send has
// returned, so the frame must fit the socket's buffer or the write would block for good. The
// writing end is closed before the loop, which is what lets read() reach the end of the stream.
std::string frame_bytes(int fd_kind, const char* text) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  EXPECT_EQ(send_message(fds[0], fd_kind, text), 0);
  ::close(fds[0]);
  std::string bytes;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fds[1], buffer, sizeof buffer)) > 0) bytes.append(buffer, got);
  ::close(fds[1]);
  return bytes;
}

TEST(SendMessage, FramesByteForByte) {
  // The length 0x0b is 11: ten characters and the zero. The explicit 19 is needed because the
  // literal holds zero bytes, at which a plain conversion would stop.
  EXPECT_EQ(frame_bytes(MSG_STATUS, "Up to date"),
            std::string("\x1b\0\0\0\x0b\0\0\0Up to date\0", 19));
  // The literal is split before 57 because "\057" would be read as a single octal escape.
  EXPECT_EQ(frame_bytes(MSG_PROGRESS, "57"), std::string("\x1c\0\0\0\x03\0\0\0"
                                                         "57\0",
                                                         11));
  EXPECT_EQ(frame_bytes(MSG_FILE, ""), std::string("\x23\0\0\0\x01\0\0\0\0", 9));
  EXPECT_EQ(frame_bytes(MSG_COMMENT, "a\nb"), std::string("\x24\0\0\0\x04\0\0\0a\nb\0", 12));
  EXPECT_EQ(send_message(-1, MSG_STATUS, "x"), 0);
  // The null text is found before any write, so descriptor 5 is not touched, whatever it may be.
  EXPECT_EQ(send_message(5, MSG_STATUS, nullptr), 0);
}

TEST(SendMessage, ClosedPeerFailsWithoutEndingTheProcess) {
  ::signal(SIGPIPE, SIG_IGN);  // as the updater does at start-up
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  ::close(fds[1]);
  // With SIGPIPE ignored, writing to the closed pair returns an error, which send_message() turns
  // into -1; by default the signal would end the test program.
  EXPECT_EQ(send_message(fds[0], MSG_STATUS, "lost"), -1);
  ::close(fds[0]);
}

// Every packet that arrives on `fd` until the other end is closed.
std::vector<std::string> packets_of(int fd) {
  std::vector<std::string> packets;
  // On a packet socket, recv() discards what does not fit the buffer, so 131072 bytes leave ample
  // room for the largest write in the test.
  std::string packet(1 << 17, '\0');
  ssize_t got;
  while ((got = ::recv(fd, packet.data(), packet.size(), 0)) > 0)
    packets.push_back(packet.substr(0, got));
  return packets;
}

TEST(FrameBatch, FramesOfABatchLeaveInOneWriteWithTheSameBytes) {
  // On a packet socket every write arrives as one packet.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  UniqueFd front_end(fds[1]);
  // Saved so that later tests do not report into a descriptor closed here.
  int saved = front_end_fd;
  front_end_fd = fds[0];
  // As a frame this takes 8 + 9001 = 9009 bytes, more than the 8192 of the batch buffer, which
  // forces the direct path in queue_message().
  std::string notes(9000, 'n');
  report(MSG_STATUS, "before");
  {
    FrameBatch batch;
    report(MSG_PROGRESS, "%d", 50);
    {
      FrameBatch inner;  // nested: only the outer one writes
      // The end of the inner batch only lowers the depth from 2 to 1, so this frame waits for the
      // outer one.
      report(MSG_PROGRESS, "%d", 100);
    }
    report(MSG_VERBOSE, "%s", "a\nb");
  }
  {
    FrameBatch batch;
    report(MSG_PROGRESS, "%d", 7);
    // Writes out the frame for 7 first and then goes out directly in three writes. The batch stays
    // open, so the frame for 8 is collected again and leaves when the batch ends.
    report(MSG_COMMENT, "%s", notes.c_str());  // larger than the batch buffer
    report(MSG_PROGRESS, "%d", 8);
  }
  { FrameBatch empty; }
  report(MSG_STATUS, "after");
  ::close(fds[0]);
  front_end_fd = saved;

  // The sending end is closed by now, so the loop in packets_of() ends once the queued packets are
  // read.
  std::vector<std::string> packets = packets_of(front_end.get());
  std::string progress_50 = frame_bytes(MSG_PROGRESS, "50");
  std::string progress_100 = frame_bytes(MSG_PROGRESS, "100");
  std::string verbose = frame_bytes(MSG_VERBOSE, "a\nb");
  ASSERT_GE(packets.size(), 4u);
  // "before" as three writes (kind, length, text), then the batch whole.
  EXPECT_EQ(packets[0] + packets[1] + packets[2], frame_bytes(MSG_STATUS, "before"));
  // Three frames in a single packet show that neither the inner batch nor the individual reports
  // wrote anything themselves.
  EXPECT_EQ(packets[3], progress_50 + progress_100 + verbose);
  std::string rest;
  // The remaining packets are joined because only their bytes and order matter here, not where
  // each write was cut.
  for (std::size_t n = 4; n < packets.size(); ++n) rest += packets[n];
  EXPECT_EQ(rest, frame_bytes(MSG_PROGRESS, "7") + frame_bytes(MSG_COMMENT, notes.c_str()) +
                      frame_bytes(MSG_PROGRESS, "8") + frame_bytes(MSG_STATUS, "after"));
  // The frame before the large one left before it, in a write of its own.
  EXPECT_EQ(packets[4], frame_bytes(MSG_PROGRESS, "7"));
}

TEST(Report, LongMessagesTravelWhole) {
  FrameCapture capture;
  // Longer than the 4096-byte stack buffer in format_message(), so the text takes the second pass,
  // which formats into a string of the measured length.
  std::string notes(16383, 'n');
  report(MSG_COMMENT, "%s", notes.c_str());
  report(MSG_STATUS, "%s installed", "3.1");
  auto frames = capture.take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (Frame{MSG_COMMENT, notes}));
  EXPECT_EQ(frames[1], (Frame{MSG_STATUS, "3.1 installed"}));
}

TEST(FrontEndLink, PortIsTakenModulo65536) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  int yes = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // This is 70000 - 65536, the port that open_front_end_link(70000) must reach.
  address.sin_port = htons(4464);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections to a listening socket by itself, so the connect below
  // succeeds although accept() is never called.
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  UniqueFd link(open_front_end_link(70000));
  ASSERT_TRUE(link);
  linger hold{};
  socklen_t size = sizeof hold;
  ::getsockopt(link.get(), SOL_SOCKET, SO_LINGER, &hold, &size);
  EXPECT_EQ(hold.l_onoff, 1);
  EXPECT_EQ(hold.l_linger, 60);
  EXPECT_EQ(::fcntl(link.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The port has to be released first: with no listener the next connect is refused and the result
  // is -1.
  listener.reset();
  EXPECT_EQ(open_front_end_link(4464), -1);  // nothing listens any more
}

}  // namespace

namespace {

TEST(OutOfMemory, ReportsAndEndsWithStatus1) {
  // The threadsafe style runs the death test in a freshly started copy of the test program instead
  // of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message goes to standard output, shown here on stderr where the
  // death test reads it.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        xmalloc(static_cast<std::size_t>(-1) / 2);
      },
      ::testing::ExitedWithCode(1), "Error: Out of memory\n");
  // The same ending through operator new. With a 64-bit size_t, 1 << 62 is still below the largest
  // size a vector of char accepts, so resize() really asks for the memory and reaches the
  // installed handler instead of throwing length_error.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        install_out_of_memory_handler();
        std::vector<char> huge;
        huge.resize(static_cast<std::size_t>(1) << 62);
      },
      ::testing::ExitedWithCode(1), "Error: Out of memory\n");
  void* block = xmalloc(64);
  // Memory from xmalloc() must be zero-filled, which it gets from calloc(). The temporary string
  // lives until the end of the comparison.
  EXPECT_EQ(std::memcmp(block, std::string(64, '\0').data(), 64), 0);
  std::free(block);
}

}  // namespace

namespace {

// The first block stops the hold before releasing it, the second drops what it held. The expected
// order at the end shows which reports passed at once and which waited.
TEST(HeldReports, FromTheFirstErrorOnReportsAreHeldUntilReleasedOrDropped) {
  FrameCapture capture;
  {
    HeldReports held;
    // Passes straight through, because a hold keeps nothing until the first MSG_ERROR.
    report(MSG_STATUS, "Getting update index");
    report(MSG_ERROR, "Could not retrieve the update database: %s", "server error");
    // Held although it is no error: after the first error, reports of every kind are kept.
    report(MSG_VERBOSE, "the cause");
    EXPECT_EQ(held.first_error(), "Could not retrieve the update database: server error");
    held.stop_holding();
    // Shown at once, since the hold has stopped, and so ahead of the two reports still waiting for
    // release().
    report(MSG_WARNING, "Mirror one failed");
    held.release();
  }
  {
    HeldReports held;
    report(MSG_ERROR, "dropped");
    // Also ends the hold, so the status below is shown directly and the destructor has nothing
    // left to release.
    held.drop();
    report(MSG_STATUS, "shown");
  }
  std::vector<Frame> frames = capture.take();
  std::vector<std::pair<int, std::string>> seen;
  for (const Frame& frame : frames) seen.emplace_back(frame.kind, frame.text);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{
                      {MSG_STATUS, "Getting update index"},
                      {MSG_WARNING, "Mirror one failed"},
                      {MSG_ERROR, "Could not retrieve the update database: server error"},
                      {MSG_VERBOSE, "the cause"},
                      {MSG_STATUS, "shown"}}));
}

TEST(HeldReports, AWarningShowsOnTheConsoleAsOne) {
  EXPECT_EQ(render_console(MSG_WARNING, "Mirror one failed", false, "T: "),
            "T: Warning: Mirror one failed\n");
}

}  // namespace
