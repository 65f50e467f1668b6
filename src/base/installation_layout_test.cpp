/*
 * Pins down how an installation's paths and temporary names are spelled and how they are read
 * back. Tables of names with their expected answers go through parse_leftover and
 * is_installation_own_path, while a round trip feeds what temporary_name makes straight into the
 * parser. Maker and parser must therefore change together: a spelling that only one of them knows
 * fails here. The tests work on strings alone and share no state, so they can run in any order.
 */
#include "base/installation_layout.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(InstallationLayout, StepDirectoriesAreNamedAfterThirtyCharacters) {
  EXPECT_EQ(step_directory_name("1.0"), "1.0");
  EXPECT_EQ(step_backup_dir("1.0"), "backup/1.0");
  EXPECT_EQ(step_temporary_dir("3.1"), "tmp/3.1");
  // Forty ASCII characters, so the cut falls at exactly 30; no multi-byte character straddles it
  // and shortens the name further.
  std::string long_revision(40, 'r');
  EXPECT_EQ(step_backup_dir(long_revision), "backup/" + std::string(30, 'r'));
  EXPECT_EQ(step_temporary_dir(long_revision), "tmp/" + std::string(30, 'r'));
  EXPECT_EQ(backup_record_path("backup/1.0"), "backup/1.0/%backup-record");
}

// Every name a temporary file of any version can have, and names that look
// like one but are not.
TEST(InstallationLayout, LeftoverParserKnowsEverySchemeAndNothingElse) {
  std::string long_name(250, 'n');
  // When `leftover` is false the loop stops before comparing `stem` and `kind`, so in the near
  // misses those two are mere filler.
  struct Case {
    std::string candidate;
    bool leftover;
    std::string stem;
    TemporaryKind kind;
  } cases[] = {
      {"big.bin.tmpAb12Z9", true, "big.bin", TemporaryKind::replacement},
      {"big.bin.tmp000000", true, "big.bin", TemporaryKind::replacement},
      {"current.rev.tmpAb3xZ9", true, "current.rev", TemporaryKind::replacement},
      {"progress.upd.tmp000000", true, "progress.upd", TemporaryKind::replacement},
      {long_name.substr(0, 200) + ".tmpAb12Z9", true, long_name.substr(0, 200),
       TemporaryKind::replacement},
      {"scanner%partAb12Z9", true, "scanner", TemporaryKind::partial_copy},
      {"%backup-record%part000000", true, "%backup-record", TemporaryKind::partial_copy},
      {".scanner-update.rollback%partxxxxxx", true, ".scanner-update.rollback",
       TemporaryKind::partial_copy},
      {".scanner-update.rollback%part", true, ".scanner-update.rollback",
       TemporaryKind::partial_copy},
      {"scanner%rollback", true, "scanner", TemporaryKind::restore},
      // Near misses.
      {"big.bin", false, "", TemporaryKind::replacement},
      {"big.bin.tmpAb12Z", false, "", TemporaryKind::replacement},
      {"big.bin.tmpAb12Z9x", false, "", TemporaryKind::replacement},
      {"big.bin.tmpAb-2Z9", false, "", TemporaryKind::replacement},
      {"current.rev.tmp", false, "", TemporaryKind::replacement},
      {"current.rev.tmpAb3xZ90", false, "", TemporaryKind::replacement},
      {"progress.upd.tmp00000!", false, "", TemporaryKind::replacement},
      {".tmpAb12Z9", false, "", TemporaryKind::replacement},
      {"x%partial", false, "", TemporaryKind::partial_copy},
      {"y%partABCDEFG", false, "", TemporaryKind::partial_copy},
      {"y%partABCDE", false, "", TemporaryKind::partial_copy},
      {"%partAb12Z9", false, "", TemporaryKind::partial_copy},
      {"%part", false, "", TemporaryKind::partial_copy},
      {"%backup-record", false, "", TemporaryKind::partial_copy},
      {"scanner%rollbackX", false, "", TemporaryKind::restore},
      {"%rollback", false, "", TemporaryKind::restore},
  };
  for (const Case& c : cases) {
    // The parser counts back from the end. For "big.bin.tmpAb12Z9x", 18 characters less 4 for the
    // mark and 6 random ones leaves a stem of 8, and the four characters found there are "tmpA",
    // not ".tmp". ".tmpAb12Z9" has just the 10 characters of mark and random part, leaving no
    // stem, and is refused by its length.
    std::optional<Leftover> leftover = parse_leftover(c.candidate);
    // Must be an ASSERT: going on after a mismatch could dereference an empty optional below.
    ASSERT_EQ(leftover.has_value(), c.leftover) << c.candidate;
    if (!leftover) continue;
    EXPECT_EQ(leftover->stem, c.stem) << c.candidate;
    EXPECT_EQ(leftover->kind, c.kind) << c.candidate;
  }
}

// Shows how a caller finds the leftovers of one file: parse the candidate, then compare its stem
// with the target's shortened stem, not with the full name.
TEST(InstallationLayout, StemsFindTheTemporaryNamesOfAFile) {
  // Longer than the 200 characters a stem keeps. The candidate built from the first 200 matches;
  // the one built from all 250 parses too, but its stem of 250 differs from the shortened one, so
  // it is not taken for this file's.
  std::string long_name(250, 'n');
  struct Case {
    std::string candidate;
    std::string name;
    bool temporary;
  } cases[] = {
      {"big.bin.tmpAb12Z9", "big.bin", true},
      {"big.bin.tmpAb12Z", "big.bin", false},
      {"big.bin.tmpAb12Z9x", "big.bin", false},
      {"big.bin.tmpAb-2Z9", "big.bin", false},
      {"big.bin.tmp000000", "big.bin", true},
      {"other.bin.tmpAb12Z9", "big.bin", false},
      {"big.bin", "big.bin", false},
      {".tmpAb12Z9", "", false},
      {long_name.substr(0, 200) + ".tmpAb12Z9", long_name, true},
      {long_name + ".tmpAb12Z9", long_name, false},
  };
  for (const Case& c : cases) {
    std::optional<Leftover> leftover = parse_leftover(c.candidate);
    // The order matters: the stem and kind may be read only once the optional is known to hold a
    // value.
    bool found = leftover && leftover->kind == TemporaryKind::replacement &&
                 leftover->stem == temporary_name_stem(c.name);
    EXPECT_EQ(found, c.temporary) << c.candidate;
  }
}

// Whatever name is made, the parser gives back the kind and the stem of
// the name it was made for.
TEST(InstallationLayout, EveryMadeNameIsRecognisedAsItsTarget) {
  std::string long_name(250, 'n');
  for (const std::string& name :
       {std::string("current.rev"), std::string("%backup-record"), std::string("a"), long_name}) {
    // kept_part is left out because the parser takes that mark only after 64 lower-case hex
    // digits, which none of these names has.
    for (TemporaryKind kind :
         {TemporaryKind::replacement, TemporaryKind::partial_copy, TemporaryKind::restore}) {
      std::string made = temporary_name(name, kind);
      // The longest case is the 250-character name as a partial copy: 200 for the stem, 5 for
      // "%part" and 6 random characters make 211.
      EXPECT_LE(made.size(), 255u);
      std::optional<Leftover> leftover = parse_leftover(made);
      ASSERT_TRUE(leftover) << made;
      EXPECT_EQ(leftover->stem, temporary_name_stem(name)) << made;
      EXPECT_EQ(leftover->kind, kind) << made;
    }
  }
  // Random names differ from one call to the next; a restore name does not.
  std::set<std::string> made;
  // A set drops duplicates, so its size counts the distinct names. Two draws may coincide by
  // chance, hence the check asks for more than one name rather than for all twenty.
  for (int i = 0; i < 20; ++i) made.insert(temporary_name("x", TemporaryKind::replacement));
  EXPECT_GT(made.size(), 1u);
  EXPECT_EQ(temporary_name("x", TemporaryKind::restore), "x%rollback");
}

}  // namespace

TEST(InstallationLayout, KeptPartsAreNamedAfterTheirDigest) {
  const std::string digest(64, 'a');
  EXPECT_EQ(kept_part_path(digest), "tmp/" + digest + "%kept");
  std::optional<Leftover> leftover = parse_leftover(digest + "%kept");
  ASSERT_TRUE(leftover);
  EXPECT_EQ(leftover->kind, TemporaryKind::kept_part);
  // The digest comes back whole, since 64 characters are well under the stem limit.
  EXPECT_EQ(leftover->stem, digest);
  // The mark is right in both of these; the first stem fails on its length, the second on its
  // characters, as "G" is no lower-case hex digit.
  EXPECT_FALSE(parse_leftover("short%kept"));
  EXPECT_FALSE(parse_leftover(std::string(64, 'G') + "%kept"));
}

TEST(InstallationLayout, OwnPathsAreTheInstallationsAndDataIsNot) {
  struct Case {
    const char* path;
    bool own;
  };
  // The first path component is compared whole, so "backups/a" and "tmpfile" do not pass for
  // backup/ and tmp/. State files and logs count only at the top: "plugins/current.rev" and
  // "plugins/update.log" are data because of their slash. "current.rev.tmpAb12Cd" is in no list of
  // names and is owned through parse_leftover.
  const Case cases[] = {
      {"current.rev", true},
      {"progress.upd", true},
      {"update.rev", true},
      {"update.rev.minisig", true},
      {".scanner-update.lock", true},
      {".scanner-update.rollback", true},
      {".scanner-update-view.state", true},
      {"UpdateNotes", true},
      {"scanner-update", true},
      {"scanner-update-view", true},
      {"add_db", true},
      {"backup/3.0/plugins/a.nasl", true},
      {"tmp/3.1/update.zip", true},
      {"trusted-keys/publisher.pub", true},
      {"current.rev.tmpAb12Cd", true},
      {"scanner-update.log", true},
      {"vulndata.idx", false},
      {"vulndata.dat", false},
      {"linux", false},
      {"plugins/a.nasl", false},
      {"plugins/current.rev", false},
      {"plugins/update.log", false},
      {"backups/a", false},
      {"tmpfile", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_installation_own_path(c.path), c.own) << c.path;
}
