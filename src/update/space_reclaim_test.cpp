/*
 * Checks when make_room calls the reclaimer, with needs of 0 and the type's maximum so that the
 * disk's real free space hardly matters.
 */
#include "update/space_reclaim.h"

#include <gtest/gtest.h>

#include <limits>

TEST(SpaceReclaim, AsksTheReclaimerOnlyWhenShortOfSpace) {
  int asked = 0;
  set_space_reclaimer([&asked] {
    ++asked;
    return 0LL;
  });
  std::optional<unsigned long long> free = free_bytes_here();
  ASSERT_TRUE(free.has_value());
  EXPECT_TRUE(make_room(0).has_value());
  EXPECT_EQ(asked, 0);
  make_room(std::numeric_limits<unsigned long long>::max());
  EXPECT_EQ(asked, 1);
  // Also drops the stored reference to the local `asked` before it goes out of scope.
  set_space_reclaimer(nullptr);
  make_room(std::numeric_limits<unsigned long long>::max());
  EXPECT_EQ(asked, 1);
}
