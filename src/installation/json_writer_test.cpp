/*
 * Compares the writer's output byte for byte with expected JSON, first for single strings, then
 * for whole objects.
 */
#include "installation/json_writer.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonString, EscapesWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The case with a null byte gives its length, 9, because a string built from the bare literal
  // would end at "nul".
  const Case cases[] = {
      {"", "\"\""},
      {"1.3", "\"1.3\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nend\rtab\t", "\"line\\nend\\rtab\\t\""},
      {std::string("nul\0bell\a", 9), "\"nul\\u0000bell\\u0007\""},
      {"\x1b[31mred\x7f", "\"\\u001b[31mred\\u007f\""},
      {"caf\xc3\xa9 /slash", "\"caf\xc3\xa9 /slash\""},  // UTF-8 and "/" kept as they are
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.json;
}

TEST(JsonString, EveryByteOfNoValidUtf8SequenceBecomesTheReplacementCharacter) {
  struct Case {
    std::string text;
    std::string json;
  };
  // One replacement is expected per bad byte, not per bad sequence: the three surrogate bytes give
  // three. In the last case the four-byte character survives, 0xff is replaced, and the quote
  // after it is still escaped.
  const Case cases[] = {
      {"\xff", "\"\\ufffd\""},
      {"1.0\x80", "\"1.0\\ufffd\""},
      {std::string(29, 'a') + "\xc3",
       "\"" + std::string(29, 'a') + "\\ufffd\""},    // half a character
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xf0\x9f\x98\x80\xff\"", "\"\xf0\x9f\x98\x80\\ufffd\\\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.json;
}

TEST(JsonObject, WritesMembersInOrderWithNulls) {
  JsonObject object;
  // The values are wrapped in std::optional to pick the intended overload and to set each present
  // value beside its null counterpart.
  object.add("revision", std::optional<std::string>("1.\"3"));
  object.add("missing", std::optional<std::string>());
  object.add("steps", std::optional<long long>(12));
  object.add("never", std::optional<long long>());
  object.add("signed", true);
  object.add("unknown", false);
  object.add("keys", std::vector<std::string>{"AB", "C\\D"});
  object.add("none", std::vector<std::string>{});
  EXPECT_EQ(object.text(),
            "{\"revision\":\"1.\\\"3\",\"missing\":null,\"steps\":12,\"never\":null,"
            "\"signed\":true,\"unknown\":false,\"keys\":[\"AB\",\"C\\\\D\"],\"none\":[]}\n");
}

// With no members the braces and the line end must still be written.
TEST(JsonObject, EmptyObject) { EXPECT_EQ(JsonObject().text(), "{}\n"); }

}  // namespace
