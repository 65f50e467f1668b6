/*
 * Checks the way from arguments and warnings to labelled outcomes, first each step alone and then
 * the whole. The early tests pass plain strings and a hand-filled RunTrace, so they need no files.
 * The last one writes a real list into a scratch directory, because reading it also depends on the
 * file's mode.
 */
#include "mirror_outcomes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scratch_dir.h"

namespace {

// Relative names are joined to "/inst" and absolute ones stay. The last three cases lack the pair
// of positional words that starts with "mirrors", so they give no list.
TEST(MirrorOutcomes, OnlyTheMirrorsKindNamesAList) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> list;
  };
  const Case cases[] = {
      {{"mirrors", "m.list"}, "/inst/m.list"},
      {{"-v", "mirrors", "/etc/m.list"}, "/etc/m.list"},
      {{"mirrors", "sub/m.list"}, "/inst/sub/m.list"},
      {{"file", "m.list"}, std::nullopt},
      {{"http", "host", "pub"}, std::nullopt},
      {{"-r", "dir", "mirrors"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mirror_list_of(c.arguments, "/inst"), c.list);
}

// Covers each kind's host positions, with and without a login. In the ftp-socks case words 1 and 3
// lose theirs, while "pub@2" is word 4, a path, and keeps its "@".
TEST(MirrorOutcomes, LabelsCarryNoLogin) {
  const std::pair<std::string, std::string> cases[] = {
      {"http mirror.example.org:8080 pub", "http mirror.example.org:8080 pub"},
      {"https user:secret@mirror.example.org pub", "https mirror.example.org pub"},
      {"ftp a:b@c@ftp.example.org pub", "ftp ftp.example.org pub"},
      {"ftp-wwwproxy u:p@proxy u:q@ftp.example.org pub", "ftp-wwwproxy proxy ftp.example.org pub"},
      {"ftp-socks u:p@relay 1080 u:q@ftp pub@2", "ftp-socks relay 1080 ftp pub@2"},
      // A path is the repository's own: an "@" in it stays.
      {"file /srv/m@1", "file /srv/m@1"},
      {"http h /a@b", "http h /a@b"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(mirror_label(name), label) << name;
}

TEST(MirrorOutcomes, AMirrorNamedInAFailureWarningIsDown) {
  const std::vector<std::string> names = {"http dead:80 pub", "http web:80 pub",
                                          "http web:80 spoilt", "ftp u:p@web pub"};
  RunTrace trace;
  // Only the first and last of these have the form that marks a mirror down. "is behind" and
  // "Retrying" name mirrors too, yet leave them up.
  trace.warnings = {"Mirror http dead:80 pub failed: Could not retrieve the update database",
                    "Mirror http web:80 spoilt is behind: its index ends at 1.1; http web:80 pub "
                    "reaches 1.2",
                    "Retrying http web:80 pub in 5 s: server error",
                    "Mirror ftp u:p@web pub failed: connection failed"};
  // No index asked for: nothing is known of the mirrors.
  EXPECT_TRUE(mirror_outcomes(names, trace).empty());
  trace.index_requested = true;
  // The last name is matched with "u:p@" still in it, and only its label comes out as "ftp web
  // pub".
  EXPECT_EQ(mirror_outcomes(names, trace),
            (std::vector<MirrorOutcome>{{"http dead:80 pub", false},
                                        {"http web:80 pub", true},
                                        {"http web:80 spoilt", true},
                                        {"ftp web pub", false}}));
  // A name that another one starts with is not taken for it.
  trace.warnings = {"Mirror file /a/b failed: x"};
  EXPECT_EQ(mirror_outcomes({"file /a", "file /a/b"}, trace),
            (std::vector<MirrorOutcome>{{"file /a", true}, {"file /a/b", false}}));
}

TEST(MirrorOutcomes, TheListIsReadAsTheUpdaterReadsIt) {
  ScratchDir directory;
  // The "retries" line and the password line give no outcome of their own, and the ftp entry is
  // named "ftp b pub", without its login words.
  write_text(directory / "m.list",
             "retries 1\nhttp a:80 pub\nftp b pub scanner -\nthe password\nfile /srv/c\n");
  // Set explicitly, since the mode a new file gets depends on the umask and a list readable by
  // others would give no outcomes.
  ASSERT_EQ(::chmod((directory / "m.list").c_str(), 0600), 0);
  RunTrace trace;
  trace.index_requested = true;
  trace.warnings = {"Mirror ftp b pub failed: connection failed"};
  EXPECT_EQ(run_mirror_outcomes({"mirrors", "m.list"}, directory.path(), trace),
            (std::vector<MirrorOutcome>{{"http a:80 pub", true},
                                        {"ftp b pub", false},
                                        {"file /srv/c", true}}));
  // A list that others may read is refused by the updater, and so here.
  ASSERT_EQ(::chmod((directory / "m.list").c_str(), 0644), 0);
  // Only the mode has changed since the check above, so the empty result comes from the refused
  // list and not from the trace.
  EXPECT_TRUE(run_mirror_outcomes({"mirrors", "m.list"}, directory.path(), trace).empty());
  EXPECT_TRUE(run_mirror_outcomes({"file", "m.list"}, directory.path(), trace).empty());
}

}  // namespace
