/*
 * Checks which full image, if any, a host is given when phases, a hold or a reinstall limit it.
 * Each case writes a small index, with its own phase lines appended, into the scratch directory,
 * builds the bounds and compares the image, the phased step waited for and the hold flag that
 * choose_image returns.
 */
#include "update/full_image_start.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace {

// The chain has places 0 to 3 for 1.0 to 1.3, with images at 1.1 and 1.3 alone. A bound that stops
// at 1.2 therefore falls back to 1.1, and one that stops at 1.0 leaves no image.
const char* const kIndex =
    "1.0 1.1 update-1.1.zip 10\n"
    "1.1 1.2 update-1.2.zip 20\n"
    "1.2 1.3 update-1.3.zip 30\n"
    "#full 1.1 full-1.1.zip 100\n"
    "#full 1.3 full-1.3.zip 300\n";

// A host without identity: the cases below decide by halted steps and by
// the overrides alone.
PhaseHost host_choosing(PhaseOverride choice) {
  PhaseHost host;
  host.host_id_file = "no-host-id";
  host.machine_id_file = "no-machine-id";
  host.choice = choice;
  return host;
}

}  // namespace

TEST_F(InScratchDir, AnImageIsBoundedAsTheStepsItStandsFor) {
  using O = PhaseOverride;
  // For example, "#phase 1.3 0" halts the third step, so places 0 to 2 remain and the furthest
  // image is 1.1. A hold at 1.2 allows the same places. A hold at 7.7, which the chain does not
  // name, sets no limit. A reinstall at 1.3 raises the allowance to its own place, so the halted
  // step no longer matters.
  struct Case {
    std::optional<std::string> installed;
    bool reinstall;
    const char* phases;
    std::optional<O> follows;  // nullopt: no phases (a retrieve-only run)
    std::optional<std::string> held;
    const char* image;  // the image's revision, "" for none
    const char* waits;  // the end of the phased step waited for, "" for none
    bool held_back;
  } cases[] = {
      {"0.9", false, "", O::published, std::nullopt, "1.3", "", false},
      {std::nullopt, false, "", O::published, std::nullopt, "1.3", "", false},
      {"0.9", false, "#phase 1.3 0\n", O::published, std::nullopt, "1.1", "", false},
      {"0.9", false, "#phase 1.3 0\n", std::nullopt, std::nullopt, "1.3", "", false},
      {"0.9", false, "#phase 1.3 50\n", O::exclude, std::nullopt, "1.1", "", false},
      {"0.9", false, "#phase 1.3 50\n", O::include, std::nullopt, "1.3", "", false},
      {"0.9", false, "#phase 1.2 0\n", O::published, std::nullopt, "1.1", "", false},
      {std::nullopt, false, "#phase 1.1 0\n", O::published, std::nullopt, "", "1.1", false},
      {"0.9", false, "", O::published, "0.9", "", "", true},
      {"0.9", false, "", O::published, "1.2", "1.1", "", false},
      {"0.9", false, "", O::published, "1.0", "", "", true},
      {"0.9", false, "", O::published, "7.7", "1.3", "", false},
      // What a reinstalling host has it keeps; any hold stops it.
      {"1.3", true, "#phase 1.3 0\n", O::published, std::nullopt, "1.3", "", false},
      {"1.2", true, "#phase 1.3 0\n", O::published, std::nullopt, "1.1", "", false},
      {"1.3", true, "", O::published, "1.3", "", "", true},
      // A host that can walk takes none.
      {"1.2", false, "#phase 1.3 0\n", O::published, "1.2", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed.value_or("(none)") + (c.reinstall ? " reinstall " : " ") + c.phases +
                 " held " + c.held.value_or("-"));
    write_text("update.rev", std::string(kIndex) + c.phases);
    ImageBounds bounds;
    if (c.follows) bounds.phases = host_choosing(*c.follows);
    bounds.held = c.held;
    ImageChoice choice = choose_image("update.rev", c.installed, c.reinstall, bounds);
    EXPECT_EQ(choice.image ? *choice.image->next_revision : "", c.image);
    if (choice.image) {
      // The image is presented as a step from the host's own revision, or from the placeholder
      // word when it has none.
      EXPECT_EQ(*choice.image->revision, c.installed.value_or(kNoRevisionWord));
      EXPECT_EQ(*choice.image->file_name, "full-" + *choice.image->next_revision + ".zip");
    }
    EXPECT_EQ(choice.phased ? choice.phased->to : "", c.waits);
    EXPECT_EQ(choice.held, c.held_back);
    // This equality relies on the cases: each reinstalling host is on the chain and follows
    // phases, and a hold returns before phases_from is set.
    EXPECT_EQ(choice.phases_from.has_value(), c.reinstall && !c.held_back);
  }
}
