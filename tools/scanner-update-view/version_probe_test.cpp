/*
 * Checks the mark search against a table of byte strings, then the file reader against a file, a
 * missing path and a directory in a scratch directory.
 */
#include "version_probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

TEST(VersionProbe, ReadsTheMarkOfTheUpdater) {
  // The s suffix keeps the zero bytes inside the strings, where a plain literal would be cut at
  // the first. "\x7f" stands apart from "ELF" because the E would be read as one more hex digit.
  struct Case {
    const char* what;
    std::string contents;
    std::optional<std::string> version;
  } cases[] = {
      {"mark amid code",
       "\x7f"
       "ELF\0\0@(#)scanner-update 1.2.3\0tail"s,
       "1.2.3"},
      {"the first of two marks", "@(#)scanner-update 2.0\0@(#)scanner-update 3.0\0"s, "2.0"},
      {"64 bytes of version", "@(#)scanner-update "s + std::string(64, '7') + "\0"s,
       std::string(64, '7')},
      {"65 bytes of version", "@(#)scanner-update "s + std::string(65, '7') + "\0"s, std::nullopt},
      {"empty version", "@(#)scanner-update \0"s, std::nullopt},
      {"no zero byte after it", "@(#)scanner-update 1.2.3"s, std::nullopt},
      {"the viewer's own mark", "@(#)scanner-update-view 1.2.3\0"s, std::nullopt},
      {"no space after the name", "@(#)scanner-update1.2.3\0"s, std::nullopt},
      {"no mark", "scanner-update 1.2.3\0"s, std::nullopt},
      {"nothing", ""s, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version_in_program_text(c.contents), c.version) << c.what;
  }
}

TEST(VersionProbe, ReadsTheProgramFile) {
  ScratchDir scratch;
  write_text(scratch / "scanner-update", "code\0@(#)scanner-update 4.5.6\0more"s);
  EXPECT_EQ(version_in_program_file(scratch / "scanner-update"), "4.5.6");
  EXPECT_EQ(version_in_program_file(scratch / "missing"), std::nullopt);
  // A directory yields no bytes, so whether or not it opens the answer is nothing.
  EXPECT_EQ(version_in_program_file(scratch.path()), std::nullopt);
}

}  // namespace
