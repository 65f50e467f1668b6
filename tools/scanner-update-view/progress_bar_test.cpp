/*
 * Checks the text of durations, rates and progress lines, then the estimates that feed them. The
 * samples carry their own times in seconds, so no test waits or reads a clock. The rendering tests
 * pass in a ready ProgressLine, while the estimating tests call update() and compare optionals,
 * where an empty one means that no estimate may be shown.
 */
#include "progress_bar.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(ProgressFormat, DurationsAndRates) {
  // 3599 is the last duration without an hour field and 3600 the first with one, which also pads
  // the minutes to two digits.
  const std::pair<long long, const char*> durations[] = {{0, "0:00"},       {7, "0:07"},
                                                         {61, "1:01"},      {3599, "59:59"},
                                                         {3600, "1:00:00"}, {3723, "1:02:03"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(format_duration(seconds), text);

  // 999 and 1000 lie on either side of a change of unit. Beyond GB/s there is no larger unit, so
  // the number itself grows.
  const std::pair<double, const char*> rates[] = {
      {0, "0 B/s"},          {512, "512 B/s"},    {999, "999 B/s"},       {1000, "1.0 kB/s"},
      {1234567, "1.2 MB/s"}, {2.5e9, "2.5 GB/s"}, {4.2e12, "4200.0 GB/s"}};
  for (const auto& [rate, text] : rates) EXPECT_EQ(format_rate(rate), text);
}

TEST(ProgressFormat, FitsEveryWidthAndLeavesTheLastColumnFree) {
  ProgressLine line{"update-0002.zip (123456 bytes)", 57, 1234567.0, 83};
  for (int width = 1; width <= 200; ++width) {
    std::string text = format_progress_line(line, width);
    EXPECT_LE(static_cast<int>(text.size()), std::max(width - 1, 0)) << width;
    // At width 30 label and details are gone, and the 29 usable columns hold a bar of 22, two
    // brackets and the 5 characters of the number.
    if (width >= 30) {
      EXPECT_NE(text.find(" 57%"), std::string::npos) << width;
    }
  }
}

TEST(ProgressFormat, ShowsLabelRateAndTimeWhenThereIsRoom) {
  ProgressLine line{"update-0002.zip (123456 bytes)", 57, 1234567.0, 83};
  std::string wide = format_progress_line(line, 120);
  EXPECT_EQ(wide.rfind("update-0002.zip (123456 bytes) [", 0), 0u) << wide;
  EXPECT_NE(wide.find("]  57%  1.2 MB/s  1:23 left"), std::string::npos) << wide;

  // Short of room, the label goes first, then rate and time.
  std::string middle = format_progress_line(line, 50);
  // Of 49 usable columns the details take 21, the number 5 and the brackets 2, leaving a bar of
  // 21; the label's 31 would not fit beside them.
  EXPECT_EQ(middle.find("update-0002"), std::string::npos) << middle;
  EXPECT_NE(middle.find("1:23 left"), std::string::npos) << middle;
  std::string narrow = format_progress_line(line, 20);
  // With 19 usable columns the details alone would leave no bar, so they go too and the bar gets
  // 12.
  EXPECT_EQ(narrow.find("left"), std::string::npos) << narrow;
  EXPECT_EQ(narrow.front(), '[');
}

TEST(ProgressFormat, TheBarFillsWithThePercentage) {
  auto bar_of = [](int percent) {
    std::string text =
        format_progress_line(ProgressLine{"", percent, {}, {}}, 28);  // 20 columns of bar
    return text.substr(0, text.find(']') + 1);
  };
  EXPECT_EQ(bar_of(0), "[                    ]");
  EXPECT_EQ(bar_of(50), "[##########          ]");
  EXPECT_EQ(bar_of(100), "[####################]");
  EXPECT_EQ(bar_of(250), bar_of(100));
}

TEST(TransferProgress, EstimatesOnlyOnceThePaceIsKnown) {
  TransferProgress progress(200000);
  progress.update(10, 100.0);
  EXPECT_FALSE(progress.bytes_per_second());
  EXPECT_FALSE(progress.seconds_left());
  progress.update(12, 100.2);  // too soon to tell
  EXPECT_FALSE(progress.seconds_left());
  progress.update(30, 102.0);  // 20% in 2 s of 200000 bytes
  ASSERT_TRUE(progress.bytes_per_second());
  EXPECT_DOUBLE_EQ(*progress.bytes_per_second(), 20000.0);
  EXPECT_EQ(progress.seconds_left(), 7);  // 70% at 10%/s
  progress.update(100, 105.0);
  // The pace is still known at the end, so the answer is 0 seconds rather than an empty optional.
  EXPECT_EQ(progress.seconds_left(), 0);
}

TEST(TransferProgress, EstimatesFromTheSamplesGiven) {
  struct Case {
    const char* name;
    long long size;
    std::vector<std::pair<int, double>> samples;  // percentage, time
    std::optional<double> rate;
    std::optional<long long> left;
  };
  // In the first case 40% in 4 s leaves 60% at 10% per second, so 6 s, which needs no size. In the
  // repeat case the time stays at 1.0: 50% per second of 1000 bytes is 500 and 1 s is left, where
  // counting up to 9.0 would give 9 s.
  const Case cases[] = {
      {"no size: time left but no rate", 0, {{0, 0.0}, {40, 4.0}}, {}, 6},
      {"percentage standing still", 1000, {{57, 0.0}, {57, 30.0}}, {}, {}},
      {"a repeat later does not slow it", 1000, {{0, 0.0}, {50, 1.0}, {50, 9.0}}, 500.0, 1},
      {"out of range is clamped", 1000, {{-5, 0.0}, {250, 2.0}}, 500.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferProgress progress(c.size);
    for (const auto& [percent, time] : c.samples) progress.update(percent, time);
    // Exact comparison of doubles works because these samples divide without rounding.
    EXPECT_EQ(progress.bytes_per_second(), c.rate);
    EXPECT_EQ(progress.seconds_left(), c.left);
  }
}

}  // namespace
