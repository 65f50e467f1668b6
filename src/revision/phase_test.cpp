/*
 * Checks how index text, host identity and override lead to a decision, from the line parser up to
 * decide_phase. Tables pair inputs with expected outcomes, the position tests compare with fixed
 * numbers, and one test sweeps 200 made-up hosts through the shares 0 to 100. Only the identity
 * test touches the disk, using a scratch directory whose files it changes between calls.
 */
#include "revision/phase.h"

#include <gtest/gtest.h>

#include <fstream>

#include "scratch_dir.h"

namespace {

TEST(PhaseLines, WellFormedDoubtfulAndRepeatedLines) {
  struct Case {
    const char* text;
    const char* to;
    int percent;  // -1: no phase for `to`
  } cases[] = {
      {"#phase 1.4 25\n", "1.4", 25},
      {"#phase\t1.4\t0\r\n", "1.4", 0},
      {"#phase 1.4 100\n", "1.4", 100},
      {"#phase 1.4 007\n", "1.4", 7},
      {"#phase 1.4 101\n", "1.4", 0},   // out of range: halted
      {"#phase 1.4 -1\n", "1.4", 0},    // not a whole number: halted
      {"#phase 1.4 25.5\n", "1.4", 0},  // not a whole number: halted
      {"#phase 1.4 25%\n", "1.4", 0},
      {"#phase 1.4\n", "1.4", 0},                   // no share: halted
      {"#phase 1.4 25 more\n", "1.4", 0},           // more than the share: halted
      {"#phase 1.4 50\n#phase 1.4 5\n", "1.4", 5},  // the lowest counts
      {"#phase 1.4 5\n#phase 1.4 50\n", "1.4", 5},
      {"#phase\n", "1.4", -1},          // names no step
      {"#phasing 1.4 5\n", "1.4", -1},  // another comment
      {"# phase 1.4 5\n", "1.4", -1},
      {"1.3 1.4 update-1.4.zip 10\n", "1.4", -1},
      {"#phase 1.5 5", "1.4", -1},  // another step (and a last line without its end)
  };
  for (const Case& c : cases) {
    std::map<std::string, int> phases = read_phase_lines(c.text);
    auto found = phases.find(c.to);
    if (c.percent < 0) {
      EXPECT_EQ(found, phases.end()) << c.text;
    } else {
      // ASSERT rather than EXPECT, because the next check dereferences the iterator and must not
      // run on end().
      ASSERT_NE(found, phases.end()) << c.text;
      EXPECT_EQ(found->second, c.percent) << c.text;
    }
  }
}

TEST(PhasePosition, TheDocumentedByteLayoutAndNumber) {
  // Reference values from an independent SHA-256 (Python's hashlib) over
  // host id, 0x00, TO, 0x00, archive key: first 8 bytes big-endian mod 10000.
  EXPECT_EQ(phase_position("host-a", "1.4", "update-1.4.zip"), 558);
  EXPECT_EQ(phase_position("0123456789abcdef0123456789abcdef", "2.0", std::string(32 * 2, 'a')),
            phase_position("0123456789abcdef0123456789abcdef", "2.0", std::string(64, 'a')));
  // Builds a key of 64 lower-case hex digits, the form phase_archive_key gives when a step has a
  // digest.
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(phase_position("0123456789abcdef0123456789abcdef", "2.0", ab), 2630);
  EXPECT_EQ(phase_position_text(558), "5.58");
  EXPECT_EQ(phase_position_text(9999), "99.99");
  EXPECT_EQ(phase_position_text(0), "0.00");
}

TEST(PhasePosition, TheArchiveKeyIsTheDigestOrElseTheName) {
  RevisionRecord step;
  step.file_name = "update-1.4.zip";
  EXPECT_EQ(phase_archive_key(step), "update-1.4.zip");
  // The file name stays set, so this shows that the digest wins when both are there.
  step.sha256 = parse_sha256_hex(std::string(64, 'c'));
  EXPECT_EQ(phase_archive_key(step), std::string(64, 'c'));
}

TEST(PhaseDecision, MonotonicInTheShareAndANewArchiveDrawsAnew) {
  // Counts the hosts whose place changes with the archive name. The bound at the end accepts at
  // most 9 of the 200 keeping their position.
  int moved = 0;
  for (int host = 0; host < 200; ++host) {
    const std::string id = "host-" + std::to_string(host);
    // Holds the outcome at the previous share and starts afresh for each host.
    bool was_in = false;
    for (int percent = 0; percent <= 100; ++percent) {
      PhaseDecision decision = decide_phase(percent, id, "1.4", "a.zip");
      // Fails only when the host was in at the previous share and is out at this one.
      EXPECT_TRUE(!was_in || decision.take) << id << " left at " << percent;
      // The first share that takes the host must be the one joins_at announced at that share. A
      // host at position 1234, for example, would have to enter at 13.
      if (decision.take && !was_in) {
        EXPECT_EQ(decision.joins_at, percent) << id;
      }
      was_in = decision.take;
    }
    // The last pass used 100, where the step is no longer phased and take keeps its default of
    // true.
    EXPECT_TRUE(was_in);
    // Identity and end revision are the same in both calls, so a difference can come only from the
    // archive key.
    if (phase_position(id, "1.4", "a.zip") != phase_position(id, "1.4", "b.zip")) ++moved;
  }
  // Two archives give the same position to about one host in 10000.
  EXPECT_GT(moved, 190);
}

TEST(PhaseDecision, SharesIdentityAndOverrides) {
  const std::string id = "host-a";  // position 558 for 1.4 / update-1.4.zip: joins at 6
  const std::optional<std::string> none;
  using O = PhaseOverride;
  // The position stays at 558 for the rows with an identity, so shares 5 and 6 lie on either side
  // of the threshold: 558 < 500 fails and 558 < 600 holds. The exclude rows at 100 or without a
  // share still expect 6, because decide_phase returns before it looks at the override.
  struct Case {
    std::optional<int> percent;
    bool identity;
    O choice;
    bool phased, take;
    int joins_at;
  } cases[] = {
      {std::nullopt, true, O::published, false, true, 6},
      {100, true, O::published, false, true, 6},
      {5, true, O::published, true, false, 6},
      {6, true, O::published, true, true, 6},
      {0, true, O::published, true, false, 6},
      {99, true, O::published, true, true, 6},
      {1, true, O::include, true, true, 6},
      {0, true, O::include, true, false, 6},  // halted stays halted
      {99, true, O::exclude, true, false, 100},
      {100, true, O::exclude, false, true, 6},
      {std::nullopt, true, O::exclude, false, true, 6},
      {99, false, O::published, true, false, 100},  // no identity: only at 100
      {100, false, O::published, false, true, 100},
      {std::nullopt, false, O::published, false, true, 100},
      {50, false, O::include, true, true, 100},
  };
  for (const Case& c : cases) {
    PhaseDecision d = decide_phase(c.percent, c.identity ? std::optional(id) : none, "1.4",
                                   "update-1.4.zip", c.choice);
    // Names the failing row in the output; -1 stands for no share, as real shares start at 0.
    SCOPED_TRACE(::testing::Message() << c.percent.value_or(-1) << " " << c.identity << " "
                                      << static_cast<int>(c.choice));
    EXPECT_EQ(d.phased, c.phased);
    EXPECT_EQ(d.take, c.take);
    EXPECT_EQ(d.joins_at, c.joins_at);
    // The position depends on the identity alone, so it is expected for unphased rows as well.
    EXPECT_EQ(d.position.has_value(), c.identity);
  }
}

// The match is exact and case-sensitive, and a null pointer is handled before any string
// comparison.
TEST(PhaseOverride, OnlyTheTwoWords) {
  EXPECT_EQ(phase_override_from_text("include"), PhaseOverride::include);
  EXPECT_EQ(phase_override_from_text("exclude"), PhaseOverride::exclude);
  EXPECT_EQ(phase_override_from_text(nullptr), PhaseOverride::published);
  EXPECT_EQ(phase_override_from_text(""), PhaseOverride::published);
  EXPECT_EQ(phase_override_from_text("Include"), PhaseOverride::published);
}

TEST(HostIdentity, TheInstallationsFileFirstAndNoFallbackFromAnUnusableOne) {
  EXPECT_EQ(host_identity_from_text("abc\n"), "abc");
  // Only the end is trimmed, so leading blanks remain part of the identity.
  EXPECT_EQ(host_identity_from_text("  abc \r\n\n"), "  abc");
  EXPECT_EQ(host_identity_from_text("\n \n"), std::nullopt);
  // The explicit length 3 is needed, since a string built from the bare literal would stop at its
  // zero byte.
  EXPECT_EQ(host_identity_from_text(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(host_identity_from_text(std::string(256, 'x')), std::string(256, 'x'));
  EXPECT_EQ(host_identity_from_text(std::string(257, 'x')), std::nullopt);

  ScratchDir scratch;
  const std::string own = scratch / "host-id", machine = scratch / "machine-id";
  EXPECT_EQ(read_host_identity(own, machine), std::nullopt);  // neither
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the next read.
  std::ofstream(machine) << "0123456789abcdef\n";
  EXPECT_EQ(read_host_identity(own, machine), "0123456789abcdef");
  std::ofstream(own) << "clone-7\n";
  EXPECT_EQ(read_host_identity(own, machine), "clone-7");
  // Reopening truncates the file, so "clone-7" is gone. The file still exists and is therefore
  // chosen, although the machine-id beside it is usable.
  std::ofstream(own) << "\n";
  EXPECT_EQ(read_host_identity(own, machine), std::nullopt);
}

}  // namespace
