/*
 * Builds the link's bytes by hand, feeds them to a LinkView in pieces of a chosen size and
 * compares what lands in the files that stand for screen, diagnostics and log. The fixture's
 * view() plays a whole run in the order the view expects: the bytes, the end of the link, the
 * progress bar closed, the closing line. The trace test at the end skips the bytes and hands over
 * whole messages.
 */
#include "link_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "report/report.h"
#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

// One frame as the front end link carries it.
std::string frame_bytes(std::int32_t kind, const std::string& text, std::uint32_t length) {
  // The header is eight bytes, kind then length, each with its lowest byte first: kind 27 and
  // length 3 give 1b 00 00 00 03 00 00 00. The length is written as given, even if it does not fit
  // the text, which is how the tests make malformed frames.
  std::string bytes;
  for (std::uint32_t value : {static_cast<std::uint32_t>(kind), length}) {
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xff);
  }
  return bytes + text;
}

// A sound frame counts its closing zero byte: "twelve bytes" has 12 characters, so its length is
// 13 and the whole frame takes 21 bytes.
std::string frame_bytes(std::int32_t kind, const std::string& text) {
  return frame_bytes(kind, text + '\0', static_cast<std::uint32_t>(text.size() + 1));
}

// A LinkView writing into three files of a scratch directory.
class LinkViewTest : public ::testing::Test {
 protected:
  struct Written {
    std::string screen, diagnostics, log;
  };

  // Feeds `stream` in pieces of `piece` bytes (all at once for 0), then ends
  // the link; what went to each output, and the view's findings.
  Written view(const std::string& stream, std::size_t piece, bool quiet = false,
               bool* error_reported = nullptr, bool* stream_broken = nullptr) {
    UniqueFd screen(open_output("screen")), diagnostics(open_output("diagnostics")),
        log(open_output("log"));
    {
      // No failure context is passed, so there is no installation and show_hint returns early:
      // diagnostics can hold only the report of a broken stream.
      LinkView link_view(ViewOptions{}, quiet,
                         LinkOutputs{screen.get(), diagnostics.get(), log.get()});
      // With an empty stream the step may be 0, but then the loop never runs.
      std::size_t step = piece == 0 ? stream.size() : piece;
      for (std::size_t at = 0; at < stream.size(); at += step) {
        link_view.take(stream.data() + at, std::min(step, stream.size() - at));
      }
      // A frame cut short is noticed only here, so the findings must be read after this call. The
      // closing line asked for below matters only to a quiet view.
      link_view.link_ended();
      link_view.close_bar();
      link_view.show_closing_line(true);
      if (error_reported) *error_reported = link_view.error_reported();
      if (stream_broken) *stream_broken = link_view.stream_broken();
    }
    return {read_text(scratch_ / "screen"), read_text(scratch_ / "diagnostics"),
            without_timestamps(read_text(scratch_ / "log"))};
  }

  // One test calls view() many times in the same directory; O_TRUNC keeps the output of an earlier
  // call out of the next.
  int open_output(const std::string& name) {
    return ::open((scratch_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }

  // The log's lines with the timestamp prefix ("2026-12-14T04:31:29+0000: ")
  // cut.
  static std::string without_timestamps(const std::string& log) {
    std::string lines;
    for (std::size_t at = 0; at < log.size();) {
      std::size_t end = log.find('\n', at);
      std::string line = log.substr(at, end - at);
      // Date and time take 19 characters and the zone 5, so the colon is at index 24, the blank at
      // 25 and the text starts at 26.
      if (line.size() > 26 && line[10] == 'T' && line[24] == ':' && line[25] == ' ')
        line.erase(0, 26);
      lines += line + "\n";
      at = end == std::string::npos ? log.size() : end + 1;
    }
    return lines;
  }

  ScratchDir scratch_;
};

TEST_F(LinkViewTest, EveryCutOfTheStreamShowsTheSame) {
  const std::string stream =
      frame_bytes(MSG_STATUS, "Checking for updates") + frame_bytes(MSG_VERBOSE, "a verbose step") +
      frame_bytes(MSG_FILE, "plugins/a.nasl") + frame_bytes(MSG_STATUS, "3.1 installed");
  const Written whole = view(stream, 0);
  // The verbose step is missing from the screen but present in the log, which takes every message
  // whatever the view shows.
  EXPECT_EQ(whole.screen, "Checking for updates\n  FILE: plugins/a.nasl\n3.1 installed\n");
  EXPECT_EQ(whole.log,
            "Checking for updates\na verbose step\n  FILE: plugins/a.nasl\n3.1 installed\n");
  EXPECT_EQ(whole.diagnostics, "");
  // Sizes 7, 8 and 9 cut just before, at and just after the end of the first header. The first
  // frame is 8 + 21 = 29 bytes long, so 29 cuts exactly between two frames.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 8u, 9u, 29u}) {
    const Written cut = view(stream, piece);
    EXPECT_EQ(cut.screen, whole.screen) << piece;
    EXPECT_EQ(cut.log, whole.log) << piece;
    EXPECT_EQ(cut.diagnostics, "") << piece;
  }
}

TEST_F(LinkViewTest, BrokenStreamIsSaidOnceAndWhatFollowsIsDropped) {
  const std::string good = frame_bytes(MSG_STATUS, "first");
  const std::string after = frame_bytes(MSG_STATUS, "never shown");
  const std::string broken = "scanner-update-view: broken message stream from scanner-update: ";
  // Each broken stream starts with a sound frame, which must still be shown. In the last case the
  // text "a\0bc" does not end in a zero byte either; the expected reason shows that the inner one
  // is reported first. Its s suffix keeps all four bytes, where a plain literal would stop after
  // "a".
  struct Case {
    const char* what;
    std::string stream;
    std::string reason;  // "": the stream is sound
  } cases[] = {
      {"sound", good, ""},
      {"cut in a header", good + frame_bytes(MSG_STATUS, "x").substr(0, 3),
       "the link closed inside a frame (3 of 8 bytes received)"},
      {"cut in a text", good + frame_bytes(MSG_STATUS, "twelve bytes").substr(0, 10),
       "the link closed inside a frame (10 of 21 bytes received)"},
      {"length 0", good + frame_bytes(MSG_STATUS, "", 0) + after,
       "a frame of kind 27 has length 0"},
      {"length past the limit", good + frame_bytes(MSG_ERROR, "", (1u << 20) + 1) + after,
       "a frame of kind 26 has length 1048577, more than 1048576"},
      {"text without its zero byte", good + frame_bytes(MSG_STATUS, "abc", 3) + after,
       "the text of a frame of kind 27 does not end in a zero byte"},
      {"zero byte inside the text", good + frame_bytes(MSG_STATUS, "a\0bc"s, 4) + after,
       "the text of a frame of kind 27 holds a zero byte before its end"},
  };
  for (const Case& c : cases) {
    // Fed whole, the fault and the frame after it arrive in one read; in small pieces the later
    // frame comes when the decoder has already failed. Both ways must drop it and report once.
    for (std::size_t piece : {0u, 1u, 5u}) {
      bool broken_seen = false;
      const Written written = view(c.stream, piece, false, nullptr, &broken_seen);
      EXPECT_EQ(broken_seen, !c.reason.empty()) << c.what << " " << piece;
      EXPECT_EQ(written.screen, "first\n") << c.what << " " << piece;
      EXPECT_EQ(written.diagnostics, c.reason.empty() ? "" : broken + c.reason + "\n")
          << c.what << " " << piece;
      // The log marks the line with "Error: " in place of the program's name; substr(21) cuts
      // "scanner-update-view: ".
      EXPECT_EQ(
          written.log,
          "first\n" + (c.reason.empty() ? "" : "Error: " + broken.substr(21) + c.reason + "\n"))
          << c.what << " " << piece;
    }
  }
}

TEST_F(LinkViewTest, ErrorsThatReportAFailure) {
  // Two of the messages have kind MSG_ERROR but only say that there was nothing to do. In the last
  // case such a message comes first and must not hide the real failure after it.
  struct Case {
    std::string stream;
    bool error_reported;
  } cases[] = {
      {frame_bytes(MSG_STATUS, "Update installed"), false},
      {frame_bytes(MSG_ERROR, "No new updates to retrieve"), false},
      {frame_bytes(MSG_ERROR, "No files to signature"), false},
      {frame_bytes(MSG_ERROR, "Could not reach update repository: x"), true},
      {frame_bytes(MSG_ERROR, "No new updates to retrieve") + frame_bytes(MSG_ERROR, "disk full"),
       true},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a result that was never set fails the test.
    bool error_reported = !c.error_reported;
    view(c.stream, 0, false, &error_reported);
    EXPECT_EQ(error_reported, c.error_reported) << c.stream.substr(8);
  }
}

TEST_F(LinkViewTest, QuietShowsErrorsAndTheClosingLineOfAFailedRun) {
  const std::string stream = frame_bytes(MSG_STATUS, "Checking for updates") +
                             frame_bytes(MSG_ERROR, "disk full") +
                             frame_bytes(MSG_STATUS, "Update failed.  Current version is 3.0");
  const Written written = view(stream, 4, true);
  // The summary must appear once, although the fixture also asks for the closing line at the end.
  EXPECT_EQ(written.screen, "Error: disk full\nUpdate failed.  Current version is 3.0\n");
  EXPECT_EQ(written.log,
            "Checking for updates\nError: disk full\nUpdate failed.  Current version is 3.0\n");
}

}  // namespace

namespace {

TEST_F(LinkViewTest, AWaitBeforeARetryIsAWarningEvenWhenQuiet) {
  // Both of the first two frames are verbose; only the text that begins as a retry announcement is
  // turned into a warning, so the other stays off the screen.
  const std::string stream = frame_bytes(MSG_VERBOSE, "a verbose step") +
                             frame_bytes(MSG_VERBOSE, "Retrying http h pub in 5 s: server error") +
                             frame_bytes(MSG_STATUS, "Update finished.  Current version is 3.1");
  for (bool quiet : {false, true}) {
    Written written = view(stream, 0, quiet);
    // (The fixture ends each run as failed: quiet shows the closing line.)
    EXPECT_EQ(written.screen,
              "Warning: Retrying http h pub in 5 s: server error\n"
              "Update finished.  Current version is 3.1\n")
        << quiet;
  }
}

}  // namespace

namespace {

TEST(LinkViewTrace, KeepsWhatTheRecordOfTheRunNeeds) {
  struct Case {
    std::vector<Frame> frames;
    bool index_requested;
    std::optional<std::string> summary;
    std::vector<std::string> warnings;
  };
  // The retry arrives as a verbose message and the line beginning "Warning:" as a status, yet both
  // count as warnings, kept in order of arrival. The first case has neither index request nor
  // summary, as when a run ends early.
  const Case cases[] = {
      {{{MSG_ERROR, "Another update is running"}}, false, std::nullopt, {}},
      {{{MSG_WARNING, "Mirror http a pub failed: Could not reach update repository: x"},
        {MSG_STATUS, "Getting update index"},
        {MSG_VERBOSE, "Retrying http b pub in 5 s: server error"},
        {MSG_STATUS, "Warning: a status line that warns"},
        {MSG_ERROR, "Could not retrieve the update database: connection failed"}},
       true,
       std::nullopt,
       {"Mirror http a pub failed: Could not reach update repository: x",
        "Retrying http b pub in 5 s: server error", "Warning: a status line that warns"}},
      // The last summary counts; a revision named so is no summary.
      {{{MSG_STATUS, "Getting update index"},
        {MSG_STATUS, "Update failed.  Current version is 1.0"},
        {MSG_STATUS, "Update finished.  Current version is 1.1"},
        {MSG_STATUS, "Update finished. installed"}},
       true,
       "Update finished.  Current version is 1.1",
       {}},
  };
  for (const Case& c : cases) {
    // A new view for each case, since the trace only grows. The view is quiet to show that
    // messages kept off the screen are still traced.
    LinkView view(ViewOptions{}, true, LinkOutputs{-1, -1, -1});
    for (const Frame& frame : c.frames) view.take_message(frame);
    EXPECT_EQ(view.trace().index_requested, c.index_requested);
    EXPECT_EQ(view.trace().summary, c.summary);
    EXPECT_EQ(view.trace().warnings, c.warnings);
  }
}

}  // namespace
