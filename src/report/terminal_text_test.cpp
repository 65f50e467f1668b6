#include "report/terminal_text.h"

#include <gtest/gtest.h>

namespace {

TEST(TerminalSafeText, ControlsBecomeQuestionMarksTabAndLineFeedStay) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text, tab\tand\nline feed", "plain text, tab\tand\nline feed"},
      {"\x1b]0;owned\x07title", "?]0;owned?title"},
      {"\x1b[2Jclear", "?[2Jclear"},
      {"cr\r\nlf", "cr?\nlf"},
      {std::string("nul\0byte", 8), "nul?byte"},
      {"del\x7f", "del?"},
      // C1 controls written in UTF-8 (CSI is U+009B) and as single bytes.
      {"\xc2\x9b"
       "2J",
       "?2J"},
      {"\xc2\x80\xc2\x9f", "??"},
      {"\x9b"
       "2J",
       "?2J"},
      {"\x85\x90", "??"},
      // Printable characters beyond ASCII pass unchanged.
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Invalid sequences: their bytes 0x80-0x9F become "?", others stay.
      {"\xc3\x28", "\xc3("},
      {"\xe2\x82", "\xe2?"},
      {"\xc0\x9b", "\xc0?"},
      {"\xed\xa0\x80", "\xed\xa0?"},
      {"latin-1 \xe9t\xe9", "latin-1 \xe9t\xe9"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_safe_text(c.text), c.shown) << c.text;
}

}  // namespace
