/*
 * Holds the splitters to what the stream library reads from the same text, then to a few results
 * written out by hand.
 */
#include "base/text_words.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// What a stream makes of the same text: the reading the helpers replace.
std::vector<std::string> stream_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::vector<std::string> stream_lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TextWords, SplitAsAStreamReads) {
  // The last text is given its length, 10, because a plain literal would end at the embedded NUL.
  const std::vector<std::string> texts = {
      "", " ", "one", "  two words  ", "a\tb\vc\fd\re\nf", "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF",
        "trailing\n", "\n\nblank lines\n\n", "no end", "x\r\ny\r\n", std::string("nul\0inside", 10)};
  for (const std::string& text : texts) {
    // Names the text in any failure, since both checks run for every text.
    SCOPED_TRACE(text);
    EXPECT_EQ(split_words(text), stream_words(text));
    EXPECT_EQ(split_lines(text), stream_lines(text));
  }
}

TEST(TextWords, KeepsWhatIsNoWhiteSpace) {
  // Bytes above 0x7f may be negative as char and must still count as word characters.
  EXPECT_EQ(split_words("ftp#1 host:21 \xc3\xa9t\xc3\xa9"),
            (std::vector<std::string>{"ftp#1", "host:21", "\xc3\xa9t\xc3\xa9"}));
  // Only "\n" ends a line, so the "\r" stays, though split_words would drop it.
  EXPECT_EQ(split_lines("a\r\n\nb"), (std::vector<std::string>{"a\r", "", "b"}));
}

}  // namespace
