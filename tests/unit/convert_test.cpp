#include "convert.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override { convert_cleanup(); }
  void TearDown() override { convert_cleanup(); }

  static std::string file_of(const char *url)
  {
    const char *f = registry_url_file(url);
    return f ? f : "<none>";
  }
  static std::string url_of(const char *file)
  {
    const char *u = registry_file_url(file);
    return u ? u : "<none>";
  }
};

struct index_case {
  const char *a;
  const char *b;
  bool expected;
};

TEST(MatchExceptIndex, Table)
{
  const index_case cases[] = {
      {"http://h/a/", "http://h/a/index.html", true},
      {"http://h/a/index.html", "http://h/a/", true},
      {"http://h/a", "http://h/a/", true},
      {"http://h/a", "http://h/a/index.html", true},
      {"http://h/a/", "http://h/a/", true},
      {"http://h/a/", "http://h/a/index.htm", false},
      {"http://h/a/", "http://h/a/x/", false},
      {"http://h/a/b", "http://h/a/c", false},
      {"http://h/ab", "http://h/a/index.html", false},
      {"x", "y", false},
      {"", "", false}, // nothing in common
      {"http://h/a/", "http://h/a/index.html/", false},
  };
  for (const index_case &c : cases)
    EXPECT_EQ(match_except_index(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST_F(RegistryTest, DownloadMapsBothWays)
{
  register_download("http://h/a.html", "h/a.html");
  EXPECT_EQ(file_of("http://h/a.html"), "h/a.html");
  EXPECT_EQ(url_of("h/a.html"), "http://h/a.html");
  EXPECT_EQ(file_of("http://h/b.html"), "<none>");
}

TEST_F(RegistryTest, NewUrlForSameFileTakesItOver)
{
  register_download("http://h/a", "h/x");
  register_redirection("http://h/old", "http://h/a");
  register_download("http://h/b", "h/x");
  EXPECT_EQ(url_of("h/x"), "http://h/b");
  // Every URL that led to the file is forgotten.
  EXPECT_EQ(file_of("http://h/a"), "<none>");
  EXPECT_EQ(file_of("http://h/old"), "<none>");
  EXPECT_EQ(file_of("http://h/b"), "h/x");
}

TEST_F(RegistryTest, IndexPageKeepsTheDirectoryUrl)
{
  register_download("http://h/d/", "h/d/index.html");
  register_download("http://h/d/index.html", "h/d/index.html");
  EXPECT_EQ(url_of("h/d/index.html"), "http://h/d/");
  EXPECT_EQ(file_of("http://h/d/"), "h/d/index.html");
  EXPECT_EQ(file_of("http://h/d/index.html"), "h/d/index.html");
}

TEST_F(RegistryTest, UrlMovingToAnotherFileLeavesNoStaleEntry)
{
  register_download("http://h/a", "h/a.1");
  register_download("http://h/a", "h/a.2");
  EXPECT_EQ(file_of("http://h/a"), "h/a.2");
  EXPECT_EQ(url_of("h/a.2"), "http://h/a");
}

TEST_F(RegistryTest, RedirectionAddsSourceOnce)
{
  register_download("http://h/final", "h/final");
  register_download("http://h/other", "h/other");
  register_redirection("http://h/start", "http://h/final");
  EXPECT_EQ(file_of("http://h/start"), "h/final");
  // An already mapped source keeps its file.
  register_redirection("http://h/start", "http://h/other");
  EXPECT_EQ(file_of("http://h/start"), "h/final");
  // A target that was never registered adds nothing.
  register_redirection("http://h/lost", "http://h/never");
  EXPECT_EQ(file_of("http://h/lost"), "<none>");
}

TEST_F(RegistryTest, DeleteFileForgetsUrlsButNotKinds)
{
  register_download("http://h/p.html", "h/p.html");
  register_redirection("http://h/p", "http://h/p.html");
  register_html("h/p.html");
  register_css("h/s.css");
  register_delete_file("h/p.html");
  EXPECT_EQ(url_of("h/p.html"), "<none>");
  EXPECT_EQ(file_of("http://h/p.html"), "<none>");
  EXPECT_EQ(file_of("http://h/p"), "<none>");
  EXPECT_TRUE(registry_html_p("h/p.html"));
  EXPECT_TRUE(registry_css_p("h/s.css"));
  EXPECT_FALSE(registry_css_p("h/p.html"));
  register_delete_file("h/absent"); // not an error
}

TEST_F(RegistryTest, RegisteringWithRegistryOwnedTexts)
{
  register_download("http://h/a", "h/a");
  // Texts borrowed from the registry stay usable as arguments.
  register_download(registry_file_url("h/a"), registry_url_file("http://h/a"));
  EXPECT_EQ(file_of("http://h/a"), "h/a");
  register_delete_file(registry_url_file("http://h/a"));
  EXPECT_EQ(url_of("h/a"), "<none>");
}

TEST_F(RegistryTest, DownloadedFileKindIsRecordedOnce)
{
  EXPECT_EQ(downloaded_file(dl_query, "f"), dl_none);
  EXPECT_EQ(downloaded_file(dl_extension_added, "f"), dl_none);
  EXPECT_EQ(downloaded_file(dl_query, "f"), dl_extension_added);
  EXPECT_EQ(downloaded_file(dl_plain, "f"), dl_extension_added);
  EXPECT_EQ(downloaded_file(dl_query, "f"), dl_extension_added);
  EXPECT_EQ(downloaded_file(dl_plain, "g"), dl_none);
  EXPECT_EQ(downloaded_file(dl_query, "g"), dl_plain);
}

TEST(HtmlQuoteString, Table)
{
  EXPECT_EQ(html_quote_string("a&b<c>d\"e f'g"), "a&amp;b&lt;c&gt;d&quot;e&#32;f'g");
  EXPECT_EQ(html_quote_string(""), "");
  EXPECT_EQ(html_quote_string("plain/path.html"), "plain/path.html");
}

} // namespace
