#include "revision/revision_index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "base/unique_fd.h"
#include "scratch_dir.h"

namespace {

// A record as one comparable text: its fields, absent ones marked.
std::string describe(int result, const RevisionRecord& step) {
  auto field = [](const std::optional<std::string>& value) { return value ? *value : "-"; };
  return std::to_string(result) + " " + field(step.revision) + " " + field(step.next_revision) +
         " " + field(step.file_name) + " " + std::to_string(step.size) + " " +
         (step.sha256 ? "digest" : "none");
}

// The lookup of every revision in `revisions`, by the index and by a scan
// of the file for the first matching line, side by side.
void expect_same_as_scan(const std::string& path, const std::vector<std::string>& revisions) {
  RevisionIndex index(path);
  for (const std::string& revision : revisions) {
    RevisionRecord wanted, scanned, looked_up;
    wanted.revision = revision;
    int scan = find_revision_step_in(path.c_str(), wanted, scanned);
    int found = index.find(revision, looked_up);
    EXPECT_EQ(describe(found, looked_up), describe(scan, scanned))
        << "revision " << revision << " in:\n"
        << read_text(path);
  }
}

const std::string kDigest(64, 'a');
const std::string kLong(250, 'x');

// Index texts with the revisions whose lookups tell the cases apart.
const std::vector<std::pair<std::string, std::vector<std::string>>> kIndexes = {
    // Duplicates: the first line of a revision wins, usable or not.
    {"1 2 a.zip 1\n1 3 b.zip 2\n2 3 c.zip 3 " + kDigest + "\n", {"1", "2", "3", "4"}},
    {"1 2 ../a.zip 1\n1 2 a.zip 1\n2 3\n2 3 c.zip 3\n", {"1", "2", "3"}},
    // Cycles and steps to nowhere are the walk's business: looked up as lines.
    {"a b a.zip 1\nb a b.zip 1\nc d c.zip 1\n", {"a", "b", "c", "d"}},
    // Comments, blank lines, separators of every kind, a lone revision.
    {"# 1 2 x.zip 1\n\n \t\r\n\t1\t2 \r a.zip\t9\r\n#c\n2\n", {"1", "2", "#", "# 1", ""}},
    // A line too long, with a zero byte, or the last without its newline ends
    // what can be read: a revision after it, or missing, makes the index
    // unusable, one before it is found.
    {"1 2 a.zip 1\n" + kLong + "\n2 3 b.zip 1\n", {"1", "2", "9"}},
    {"1 2 a.zip 1\n" + std::string(249, 'y') + "\n2 3 b.zip 1\n", {"1", "2", "9"}},
    {"1 2 a.zip 1\n2 3 b\0.zip 1\n3 4 c.zip 1\n", {"1", "2", "3"}},
    {std::string("1 2 a.zip 1\n2 3 b.zip\0 1\n", 25), {"1", "2"}},
    {"1 2 a.zip 1\n2 3 b.zip 1", {"1", "2", "3"}},
    {"", {"1"}},
};

TEST_F(InScratchDir, RevisionIndexAnswersAsTheFirstMatchingLine) {
  for (const auto& [text, revisions] : kIndexes) {
    write_text("index.rev", text);
    expect_same_as_scan("index.rev", revisions);
  }
}

// The record lines the index visits are the records read_revision_line
// reads, in order, with the same first two fields; the index is whole
// exactly when that reading ends without a broken line.
TEST_F(InScratchDir, RevisionIndexVisitsTheLinesTheReaderReads) {
  for (const auto& [text, revisions] : kIndexes) {
    write_text("index.rev", text);
    std::vector<std::string> read;
    UniqueFile in(std::fopen("index.rev", "re"));
    RevisionRecord record;
    int got;
    while ((got = read_revision_line(in.get(), record)) == 1) {
      read.push_back(*record.revision + "|" + record.next_revision.value_or(""));
    }
    RevisionIndex index("index.rev");
    std::vector<std::string> visited;
    index.for_each_record_line([&](std::string_view line) {
      visited.push_back(std::string(revision_field(line)) + "|" +
                        std::string(next_revision_field(line)));
    });
    EXPECT_EQ(index.whole(), got == 0) << text;
    EXPECT_EQ(visited, read) << text;
    for (const std::string& revision : revisions) {
      if (std::optional<std::size_t> ordinal = index.ordinal(revision)) {
        EXPECT_EQ(index.revision_of(*ordinal), revision) << text;
      }
    }
  }
}

TEST_F(InScratchDir, RevisionIndexOfAMissingFileIsUnusable) {
  RevisionIndex index("missing.rev");
  RevisionRecord step;
  EXPECT_EQ(index.find("1", step), -1);
  EXPECT_FALSE(step.revision);
  EXPECT_FALSE(index.whole());
}

// Many lines with few names, so that duplicates, collisions in the table and
// growing it all happen; every name looked up agrees with the scan.
TEST_F(InScratchDir, RevisionIndexAgreesWithTheScanOnARandomIndex) {
  std::mt19937 random(7);
  std::string text;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("r" + std::to_string(i));
  for (int line = 0; line < 2000; ++line) {
    const std::string& from = names[random() % names.size()];
    const std::string& to = names[random() % names.size()];
    text += random() % 10 == 0 ? "# " : "";
    text += from + " " + to + " " + (random() % 20 == 0 ? "/abs.zip" : to + ".zip") + " " +
            std::to_string(line) + "\n";
  }
  write_text("index.rev", text);
  names.push_back("absent");
  expect_same_as_scan("index.rev", names);
  EXPECT_LE(RevisionIndex("index.rev").revision_count(), 300u);
}

}  // namespace
