#include "revision/revision_file.h"

#include <gtest/gtest.h>

TEST(RevisionLine, Placeholder) { SUCCEED(); }
