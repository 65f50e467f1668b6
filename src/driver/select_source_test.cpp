/*
 * Checks which source select_source builds, using settings that fail in a way particular to each
 * kind. The table cases expect no source at all and compare error_text. The last test expects a
 * source whose first fetch fails.
 */
#include "driver/select_source.h"

#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.h"
#include "source/repository_source.h"

namespace {

// The kind that select_source creates shows in the text that its creation
// or first fetch fails with: every kind words its failures its own way.
TEST(SelectSource, TheSettingsPickTheKind) {
  struct Case {
    const char* what;
    Settings settings;
    const char* text;
  };
  // Each case starts from default Settings, so only the fields it fills steer the choice.
  auto with = [](auto fill) {
    Settings made;
    fill(made);
    return made;
  };
  const Case cases[] = {
      {"ftp", with([](Settings& s) { s.ftp_host = "127.0.0.9:0"; }), "couldn't lookup host name"},
      {"ftp-wwwproxy", with([](Settings& s) {
         s.ftp_host = "127.0.0.9";
         s.www_proxy_host = "127.0.0.9:0";
       }),
       "couldn't look up host name"},
      {"ftp-socks", with([](Settings& s) {
         s.ftp_host = "127.0.0.9";
         s.socks_host = "127.0.0.9";
         // Above 65535, the highest TCP port.
         s.socks_port = 70000;
       }),
       "couldn't resolve socks host"},
      {"https", with([](Settings& s) {
         s.web_scheme = "https";
         s.web_host = "127.0.0.9/junk";
       }),
       "couldn't lookup host name"},
      {"http with a login", with([](Settings& s) {
         s.web_scheme = "http";
         s.web_host = "127.0.0.9";
         s.ftp_user = "scanner";
         s.ftp_password = "secret";
       }),
       "login needs https"},
  };
  for (const Case& c : cases) {
    // error_text is shared by all cases; clearing it keeps an earlier case's message from
    // satisfying this one.
    set_error_text("");
    EXPECT_FALSE(select_source(c.settings)) << c.what;
    EXPECT_STREQ(error_text, c.text) << c.what;
  }
}

TEST(SelectSource, NoHostMeansTheLocalDirectory) {
  ScratchDir scratch;
  Settings settings;
  // Never created, so creation succeeds and the failure shows only when fetch opens the file.
  settings.repository_path = scratch / "missing";
  auto source = select_source(settings);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->fetch("update.rev", scratch / "update.rev", 0), -1);
  EXPECT_STREQ(error_text, "can't open file");
  source->close();
}

}  // namespace
