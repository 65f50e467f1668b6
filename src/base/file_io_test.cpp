/*
 * Runs one swept replacement in a scratch directory seeded with lookalike names, then checks which
 * of them remain and what the target holds.
 */
#include "base/file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST(FileIo, ASweptReplacementRemovesOnlyItsTargetsLeftovers) {
  ScratchDir dir;
  write_text(dir / "m.prom.tmpAbC123", "killed writer");
  write_text(dir / "m.prom.tmpXyZ789", "another");
  write_text(dir / "other.prom.tmpAbC123", "someone else's");
  // Same stem as the target but another kind of temporary name, so matching on the stem alone
  // would wrongly delete it.
  write_text(dir / "m.prom%partAbC123", "not a replacement");
  // Fits the replacement spelling exactly, yet must survive: the name alone does not condemn an
  // entry.
  std::filesystem::create_symlink("/etc/passwd", dir / "m.prom.tmpLnK123");
  ASSERT_EQ(replace_file_swept(dir / "m.prom", "metrics\n"), 0);
  // names_in sorts, as directory order is unspecified; "%" sorts before ".".
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"m.prom", "m.prom%partAbC123", "m.prom.tmpLnK123",
                                      "other.prom.tmpAbC123"}));
  std::string text;
  ASSERT_EQ(read_whole_file(dir / "m.prom", 100, text), 0);
  EXPECT_EQ(text, "metrics\n");
}

}  // namespace
