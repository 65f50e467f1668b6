/*
 * Feeds list texts straight to parse_mirror_list and checks either the entries and retry policy it
 * returns or the problem it reports. Failures are compared as whole messages, which pins the line
 * number as well as the wording. The password cases go further and check that the secret word
 * appears nowhere in the message.
 */
#include "driver/mirror_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MirrorList, EveryKindButMirrorsAndTheSettingsAreRead) {
  std::string problem;
  std::optional<MirrorList> list = parse_mirror_list(
      "# comment\n"
      "\n"
      "https updates.example.org pub\r\n"
      "ftp ftp2.example.org pub user -\n"
      "pass word with spaces\n"
      "ftp-socks relay 1080 ftp3.example.org pub\n"
      "file /srv/mirror\n"
      "retries 4\n"
      "retry-delay 0.25\n",
      problem);
  ASSERT_TRUE(list) << problem;
  // Nine lines give four entries: the comment, the blank line, the password line and the two
  // settings lines add none.
  ASSERT_EQ(list->entries.size(), 4u);
  // The carriage return is dropped before the line is split, so it does not end up in the name.
  EXPECT_EQ(list->entries[0].name, "https updates.example.org pub");
  EXPECT_EQ(list->entries[0].settings.web_scheme, "https");
  EXPECT_EQ(list->entries[1].name, "ftp ftp2.example.org pub");
  EXPECT_EQ(list->entries[1].settings.ftp_user, "user");
  // The password line is taken whole and not split into words, so its spaces survive.
  EXPECT_EQ(list->entries[1].settings.ftp_password, "pass word with spaces");
  EXPECT_EQ(list->entries[2].settings.socks_port, 1080);
  // The line carries no login; fill_default_user sets this for a repository with a SOCKS host.
  EXPECT_TRUE(list->entries[2].settings.socks_user.has_value());  // the local user
  EXPECT_EQ(list->entries[3].settings.repository_path, "/srv/mirror");
  EXPECT_EQ(list->retry.retries, 4);
  // 0.25 * 1000 + 0.5 is 250.5, which the cast truncates to 250.
  EXPECT_EQ(list->retry.first_delay, std::chrono::milliseconds(250));
}

TEST(MirrorList, ASettingsLineTakesACommentButNoOtherWord) {
  std::string problem;
  std::optional<MirrorList> list = parse_mirror_list(
      "file /srv\n"
      "retries 3          # 0 to 10, default 2\n"
      "retry-delay 0.5\t#seconds\n",
      problem);
  ASSERT_TRUE(list) << problem;
  EXPECT_EQ(list->retry.retries, 3);
  EXPECT_EQ(list->retry.first_delay, std::chrono::milliseconds(500));
  // A word that is no comment is still no setting.
  EXPECT_FALSE(parse_mirror_list("file /srv\nretries 3 more\n", problem));
  // With three words the line is not taken as a setting and is tried as a repository instead. The
  // count in the message leaves out the first word.
  EXPECT_EQ(problem, "line 2: not a repository (\"retries\" with 2 words)");
}

TEST(MirrorList, DefaultsAreTwoRetriesAfterFiveSeconds) {
  std::string problem;
  std::optional<MirrorList> list = parse_mirror_list("file /srv\n", problem);
  ASSERT_TRUE(list);
  // No settings line touches the policy here, so these are the initial values of RetryPolicy.
  EXPECT_EQ(list->retry.retries, 2);
  EXPECT_EQ(list->retry.first_delay, std::chrono::milliseconds(5000));
}

TEST(MirrorList, SettingsLinesTakeATrailingComment) {
  struct Case {
    const char* text;
    int retries;
    long long first_delay_ms;
  };
  // A case that sets one value expects the default for the other: 2 retries or 5000 ms. A "#"
  // counts alone or joined to the text after it, as long as it starts a word.
  const Case cases[] = {
      {"file /a\nretries 3          # 0 to 10, default 2\n", 3, 5000},
      {"file /a\nretry-delay 0.5\t# seconds, then 5 times longer\n", 2, 500},
      {"file /a\nretries 1 #\nretry-delay 7 #no space after the mark\n", 1, 7000},
  };
  for (const Case& c : cases) {
    std::string problem;
    std::optional<MirrorList> list = parse_mirror_list(c.text, problem);
    ASSERT_TRUE(list) << c.text << ": " << problem;
    EXPECT_EQ(list->retry.retries, c.retries) << c.text;
    EXPECT_EQ(list->retry.first_delay, std::chrono::milliseconds(c.first_delay_ms)) << c.text;
  }
}

TEST(MirrorList, ARepositoryLineKeepsItsHashWords) {
  std::string problem;
  std::optional<MirrorList> list =
      parse_mirror_list("ftp host pub user #secret\nfile /srv/#mirror\n", problem);
  ASSERT_TRUE(list) << problem;
  ASSERT_EQ(list->entries.size(), 2u);
  EXPECT_EQ(list->entries[0].settings.ftp_user, "user");
  // Dropping "#secret" as a comment would leave four words, and the ftp form takes three or five.
  EXPECT_EQ(list->entries[0].settings.ftp_password, "#secret");
  EXPECT_EQ(list->entries[1].settings.repository_path, "/srv/#mirror");
}

TEST(MirrorList, UnusableListsSayWhy) {
  // A list cannot name another list, so "mirrors" is refused like an incomplete ftp line. In the
  // "retries 2 3" case the message counts the comment's words too, because the comment is stripped
  // only from the copy that take_setting sees: six words less the first make 5.
  const std::pair<const char*, const char*> cases[] = {
      {"mirrors /etc/other\n", "line 1: not a repository (\"mirrors\" with 1 words)"},
      {"ftp host\n", "line 1: not a repository (\"ftp\" with 1 words)"},
      {"# nothing\n", "it lists no repository"},
      {"file /a\nretries -1\n", "line 2: retries takes a whole number from 0 to 10"},
      {"file /a\nretries 1.5\n", "line 2: retries takes a whole number from 0 to 10"},
      {"file /a\nretry-delay soon\n",
       "line 2: retry-delay takes a number of seconds from 0 to 3600"},
      {"file /a\nretry-delay 3601\n",
       "line 2: retry-delay takes a number of seconds from 0 to 3600"},
      {"ftp host pub user -\n", "line 1: the password line after \"-\" is missing"},
      {"file /a\nretries 2 3 # two values\n",
       "line 2: not a repository (\"retries\" with 5 words)"},
      {"file /a\nretries x # not a number\n", "line 2: retries takes a whole number from 0 to 10"},
  };
  for (const auto& [text, expected] : cases) {
    // Fresh for each case, so a message left by the case before cannot satisfy the comparison.
    std::string problem;
    EXPECT_FALSE(parse_mirror_list(text, problem)) << text;
    EXPECT_EQ(problem, expected) << text;
  }
}

TEST(MirrorList, APasswordLineIsNeverQuoted) {
  const std::string hidden = "not a repository (its words are not shown: they may be a password)";
  const std::pair<const char*, std::string> cases[] = {
      // A blank password line: the password comes next, taken for a repository.
      {"file /a\nftp host pub user -\n\nPwLeak-7f3a\n", "line 4: " + hidden},
      // An en dash instead of "-": the dash is the password, the password comes next.
      {"file /a\nftp host pub user \u2013\nPwLeak-7f3a\n", "line 3: " + hidden},
      {"file /a\nhttps host pub user pw\n\nftp secret\n", "line 4: " + hidden},
      // A line that is no repository anywhere else: its first word may be a password too.
      {"file /a\nPwLeak-7f3a\n", "line 2: " + hidden},
  };
  for (const auto& [text, expected] : cases) {
    std::string problem;
    EXPECT_FALSE(parse_mirror_list(text, problem)) << text;
    EXPECT_EQ(problem, expected) << text;
    // Holds apart from the exact wording, so a changed message that quotes the word would still
    // fail here.
    EXPECT_EQ(problem.find("PwLeak"), std::string::npos);
  }
}

}  // namespace
