/*
 * Checks how saved documents get their links rewritten, from the registry of URLs and files,
 * through the quoting and relative-path helpers, to whole conversions on disk. The registry is
 * process-wide, so both fixtures clear it before and after a test. Conversion tests either mark
 * links by position with at() and pass them to convert_links, or register files and let
 * convert_all_links find the links itself. They work in a scratch directory that SetUp makes the
 * current one, and compare the files and the log byte for byte.
 */
#include "convert.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "init.h"
#include "log.h"
#include "mirror-registry.h"
#include "url.h"

namespace {

// Gives the registry tests an empty registry, with no files or options to set up.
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

// Two URLs match if they differ at most by a final slash, by index.html after it, or by both,
// whichever side has it. Another file name, even index.htm, is a difference.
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

// A file holds the content of one URL. When another URL is saved to the same file, what the
// earlier ones led to is gone, so their entries have to go as well.
TEST_F(RegistryTest, NewUrlForSameFileTakesItOver)
{
  register_download("http://h/a", "h/x");
  // Adds a second URL for h/x, to show that the take-over removes redirected sources along with
  // the URL itself.
  register_redirection("http://h/old", "http://h/a");
  register_download("http://h/b", "h/x");
  EXPECT_EQ(url_of("h/x"), "http://h/b");
  // Every URL that led to the file is forgotten.
  EXPECT_EQ(file_of("http://h/a"), "<none>");
  EXPECT_EQ(file_of("http://h/old"), "<none>");
  EXPECT_EQ(file_of("http://h/b"), "h/x");
}

// The exception to the take-over: these two URLs differ just by index.html and mean the same page,
// so both stay mapped and the file keeps the first one.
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
  // The same URL saved under a new name, as with numbered copies: the URL must lead to the newer
  // file.
  register_download("http://h/a", "h/a.2");
  EXPECT_EQ(file_of("http://h/a"), "h/a.2");
  EXPECT_EQ(url_of("h/a.2"), "http://h/a");
}

// A redirection gives its source the file of its target, so the target has to be registered first.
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

// Deleting a file removes the URLs that led to it, redirected ones included. The record that a
// name is HTML or CSS is kept separately and survives.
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

// The lookups return pointers into the registry, and the calls here change the very entries those
// pointers belong to. The functions must not free or overwrite a text while they still need it as
// an argument.
TEST_F(RegistryTest, RegisteringWithRegistryOwnedTexts)
{
  register_download("http://h/a", "h/a");
  // Texts borrowed from the registry stay usable as arguments.
  register_download(registry_file_url("h/a"), registry_url_file("http://h/a"));
  EXPECT_EQ(file_of("http://h/a"), "h/a");
  // The argument is part of the entry being deleted.
  register_delete_file(registry_url_file("http://h/a"));
  EXPECT_EQ(url_of("h/a"), "<none>");
}

// The call returns what was known before it and records the new kind if there was none. For "f"
// the first dl_query returns dl_none and records nothing, dl_extension_added is then stored, and
// the later dl_plain does not replace it.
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
  // The single quote too: links are written into single-quoted values.
  EXPECT_EQ(html_quote_string("a&b<c>d\"e f'g"), "a&amp;b&lt;c&gt;d&quot;e&#32;f&#39;g");
  EXPECT_EQ(html_quote_string(""), "");
  EXPECT_EQ(html_quote_string("plain/path.html"), "plain/path.html");
}

// Directories common to both names are dropped, and one "../" is added for each directory left in
// the base. From host/a/b/c.html to host/x.html, "host/" is common and a and b remain, which gives
// "../../x.html".
TEST(ConstructRelative, Table)
{
  struct rel_case {
    const char *base;
    const char *link;
    const char *expected;
  };
  const rel_case cases[] = {
      {"host/a/b.html", "host/c/d.png", "../c/d.png"},
      {"host/a/b.html", "host/a/e.html", "e.html"},
      {"host/a/b/c.html", "host/x.html", "../../x.html"},
      {"host/index.html", "host/sub/page.html", "sub/page.html"},
      {"a.html", "b.html", "b.html"},
      {"host/a.html", "other/b.html", "../other/b.html"},
      {"host/a.html", "host/a.html", "a.html"},
  };
  for (const rel_case &c : cases)
    EXPECT_EQ(construct_relative(c.base, c.link), c.expected) << c.base << " " << c.link;
}

TEST(LocalQuoteString, Table)
{
  struct quote_case {
    const char *name;
    link_context context;
    // The value of adjustextension during the call.
    bool adjust;
    const char *expected;
  };
  constexpr link_context html = link_context::html;
  constexpr link_context css = link_context::css;
  constexpr link_context srcset = link_context::srcset;
  // The context chooses the escapes. A "&" or a space becomes an entity in an HTML value but a
  // percent escape in CSS, where entities mean nothing: "a&b c" gives "a&amp;b&#32;c" and
  // "a%26b%20c". A srcset takes the entity for "&" but percent escapes for spaces and commas,
  // which separate its candidates.
  const quote_case cases[] = {
      {"plain.html", html, false, "plain.html"},
      {"a#b%c;d.html", html, false, "a%23b%25c%3Bd.html"},
      // "?", "#" and "%" are parts of the name, with or without -E.
      {"q?x=1.html", html, false, "q%3Fx=1.html"},
      {"list.php?page=2", css, false, "list.php%3Fpage=2"},
      {"a?b c,d.png", srcset, false, "a%3Fb%20c%2Cd.png"},
      {"q?x=1.html", html, true, "q%3Fx=1.html"},
      {"a&b c.html", html, false, "a&amp;b&#32;c.html"},
      // A first segment with a colon would read as a scheme.
      {"javascript:alert(1)", html, false, "./javascript:alert(1)"},
      {"data:text/html,hi", html, false, "./data:text/html,hi"},
      {"col:on.html", css, false, "./col:on.html"},
      {"dir/col:on.html", html, false, "dir/col:on.html"},
      {"../a:b.html", html, false, "../a:b.html"},
      // A browser takes a backslash for a slash.
      {"back\\slash.html", html, false, "back%5Cslash.html"},
      // Bytes of UTF-8 names and controls escaped, whatever the page's charset.
      {"\xc3\x9c" "ber.html", html, false, "%C3%9Cber.html"},
      {"\xe2\x82\xac.png", css, false, "%E2%82%AC.png"},
      {"tab\there.html", html, false, "tab%09here.html"},
      // In CSS what would end the url() value or the HTML around it.
      {"a&b c#.png", css, false, "a%26b%20c%23.png"},
      {"x(1)'\"\\<>.png", css, false, "x%281%29%27%22%5C%3C%3E.png"},
      {"plain.png", css, false, "plain.png"},
      // In a srcset candidate, what would end the URL.
      {"a b,c.png", srcset, false, "a%20b%2Cc.png"},
      {"x&y.png", srcset, false, "x&amp;y.png"},
  };
  for (const quote_case &c : cases) {
    startup_options().adjustextension = c.adjust;
    EXPECT_EQ(local_quote_string(c.name, c.context), c.expected) << c.name;
  }
  // A plain TEST has no fixture to restore the option, so it is put back by hand for the tests
  // that follow.
  startup_options().adjustextension = false;
}

// Runs a test inside a temporary directory with its own log file, and puts options, directory and
// log back afterwards.
class ConvertTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Copied before the first change, so that TearDown can restore what was set, whatever a test
    // alters.
    saved_ = startup_options();
    // The tests look for progress lines such as "Converting ...", so messages have to be on.
    startup_options().verbose = 1;
    startup_options().quiet = false;
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kelm-convert-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    std::filesystem::create_directories("host");
    // Comes after chdir: the name is relative, and the log has to land in the scratch directory
    // where log_text reads it.
    log_init("log", false);
    convert_cleanup();
  }
  void TearDown() override
  {
    // The log is detached before the directory that holds it is removed.
    log_init(nullptr, false);
    convert_cleanup();
    // Leaves the directory before deleting it, so that the process does not end up in one that no
    // longer exists.
    ASSERT_EQ(chdir(old_cwd_), 0);
    std::filesystem::remove_all(dir_);
    startup_options() = std::move(saved_);
  }
  // Runs fn with files limited to limit bytes: a write past it fails with
  // EFBIG, as on a full disk.
  static void with_file_size_limit(std::size_t limit, const std::function<void()> &fn)
  {
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Just the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges.
    small.rlim_cur = limit;
    // By default the kernel sends this signal for a write past the limit and ends the process.
    // Ignored, it lets the write fail with EFBIG, which the code under test can report.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for the whole process, the log included, so it has to be larger than the log
    // gets during fn.
    fn();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, SIG_DFL);
  }
  static void write(const std::string &name, const std::string &text)
  {
    // The temporary stream is destroyed at the end of the statement, so the text is on disk when
    // write returns.
    std::ofstream(name, std::ios::binary) << text;
  }
  static std::string read(const std::string &name)
  {
    // A file that cannot be opened reads as an empty string, not as an error of its own.
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string log_text()
  {
    // Messages still in a buffer would be missing from the file read next.
    logflush();
    return read("log");
  }

  // A link over the first occurrence of raw in text.
  link_edit at(const std::string &text, const std::string &raw, link_conversion conv,
               const char *local = nullptr, const char *u = nullptr)
  {
    link_edit e;
    // raw has to occur in text, and quotes are part of the range if raw has them. In <a
    // href="x">x</a> the raw text "x" with its quotes gives position 8 and size 3.
    e.pos = static_cast<int>(text.find(raw));
    e.size = static_cast<int>(raw.size());
    e.conversion = conv;
    e.local_name = local;
    if (u) {
      // The link gets a bare pointer, so the fixture keeps the parsed URL alive. The vector holds
      // unique_ptrs, so the URL objects stay in place when it grows.
      urls_.push_back(url_parse(u, nullptr, true).url);
      e.u = urls_.back().get();
    }
    return e;
  }

private:
  options saved_;
  std::string dir_;
  char old_cwd_[4096] = {};
  std::vector<std::unique_ptr<url>> urls_;
};

TEST_F(ConvertTest, RewritesEachKindOfLink)
{
  // One link for each way of rewriting: an emptied base, quoted and unquoted values, a refresh, a
  // fragment, a URL with a password, an untouched link and a CSS url().
  const std::string doc =
      "<base href=\"http://h/dir/\">"
      "<a href='sub/page.html#top'>1</a>"
      "<a href=x.html>2</a>"
      "<a href=\"p?a=1&b=2\">3</a>"
      "<meta http-equiv=refresh content=\"5; url=next.html\">"
      "<a href=\"c.html?q=&#35;r\">4</a>"
      "<a href=\"kept.html\">5</a>"
      "<style>body{background:url(img.png)}</style>"
      "<img src=\"http://h/logo.png\">";
  write("host/index.html", doc);
  // Listed in document order, with positions that refer to the original text and not to the
  // rewritten one.
  std::vector<link_edit> links = {
      at(doc, "\"http://h/dir/\"", link_blank_base),
      at(doc, "'sub/page.html#top'", link_to_local, "host/sub/page.html"),
      at(doc, "x.html", link_to_local, "host/x.html"),
      at(doc, "\"p?a=1&b=2\"", link_to_absolute, nullptr, "http://user:secret@h/p?a=1&b=2"),
      at(doc, "\"5; url=next.html\"", link_to_local, "host/next.html"),
      at(doc, "\"c.html?q=&#35;r\"", link_to_local, "host/c.html"),
      at(doc, "\"kept.html\"", link_keep),
      at(doc, "img.png", link_to_local, "host/i#1%.png"),
      at(doc, "\"http://h/logo.png\"", link_to_absolute, nullptr, "http://h/logo.png"),
  };
  // For a refresh the range covers the whole content value, time included. The value is therefore
  // built anew from refresh_timeout and the link: "5; URL=next.html".
  links[4].from_refresh = true;
  links[4].refresh_timeout = 5;
  // Selects CSS escapes and leaves out the quotes that an unquoted HTML value such as x.html
  // gains.
  links[7].from_css = true;
  links[8].from_css = false;
  convert_links("host/index.html", links.data(), links.size());
  // The fragment #top survives along with its single quotes. In c.html?q=&#35;r the entity stands
  // for a "#" inside the query and must not be taken for a fragment, so nothing follows c.html.
  // The absolute link comes out without the user name and password.
  EXPECT_EQ(read("host/index.html"),
            "<base href=\"\">"
            "<a href='sub/page.html#top'>1</a>"
            "<a href=\"x.html\">2</a>"
            "<a href=\"http://h/p?a=1&amp;b=2\">3</a>"
            "<meta http-equiv=refresh content=\"5; URL=next.html\">"
            "<a href=\"c.html\">4</a>"
            "<a href=\"kept.html\">5</a>"
            "<style>body{background:url(i%231%25.png)}</style>"
            "<img src=\"http://h/logo.png\">");
  // "5-2" counts five links made local and two made absolute. The emptied base and the kept link
  // are in neither number.
  EXPECT_NE(log_text().find("Converting host/index.html... 5-2\n"), std::string::npos)
      << log_text();
  EXPECT_EQ(log_text().find("secret"), std::string::npos);
}

TEST_F(ConvertTest, NothingToDoLeavesTheFileAlone)
{
  const std::string doc = "<a href=\"x\">x</a>";
  write("host/a.html", doc);
  // A conversion replaces the file with a new one, so an unchanged inode shows that nothing was
  // written.
  struct stat before {};
  ASSERT_EQ(stat("host/a.html", &before), 0);
  link_edit keep = at(doc, "\"x\"", link_keep);
  convert_links("host/a.html", &keep, 1);
  struct stat after {};
  ASSERT_EQ(stat("host/a.html", &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(log_text(), "Converting host/a.html... nothing to do.\n");
}

TEST_F(ConvertTest, LinkPastTheEndStopsTheWalk)
{
  const std::string doc = "<a href=\"x\">x</a>";
  write("host/a.html", doc);
  std::vector<link_edit> links = {at(doc, "\"x\"", link_to_local, "host/y"),
                                  at(doc, "\"x\"", link_to_local, "host/z")};
  // The document has 17 bytes, so this position lies outside it. The first link must still be
  // rewritten and the text after it copied.
  links[1].pos = 1000;
  convert_links("host/a.html", links.data(), links.size());
  EXPECT_EQ(read("host/a.html"), "<a href=\"y\">x</a>");
}

TEST_F(ConvertTest, OverlappingLinksLoseNoText)
{
  const std::string doc = "<a href=\"abc\">x</a>";
  write("host/a.html", doc);
  std::vector<link_edit> links = {at(doc, "\"abc\"", link_to_local, "host/y"),
                                  at(doc, "\"abc\"", link_to_local, "host/z")};
  // The first link covers bytes 8 to 12 and this one would start at 9. It has to be skipped, since
  // the text there has already been replaced.
  links[1].pos += 1; // inside the first one
  convert_links("host/a.html", links.data(), links.size());
  EXPECT_EQ(read("host/a.html"), "<a href=\"y\">x</a>");
}

TEST_F(ConvertTest, BackupsAreNamedByKindAndKeptOnce)
{
  struct backup_case {
    const char *file;
    downloaded_file_t kind;
    const char *backup;
  };
  // With an added extension the last four characters give way to "orig": page.html becomes
  // page.orig and style.css becomes styleorig. A plain file gets ".orig" after its full name.
  const backup_case cases[] = {
      {"host/page.html", dl_extension_added, "host/page.orig"},
      {"host/plain.html", dl_plain, "host/plain.html.orig"},
      {"host/style.css", dl_extension_added, "host/styleorig"},
  };
  startup_options().backupconverted = true;
  for (const backup_case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string doc = "<a href=\"x\">x</a>";
    write(c.file, doc);
    (void)downloaded_file(c.kind, c.file);
    link_edit e = at(doc, "\"x\"", link_to_local, "host/y");
    convert_links(c.file, &e, 1);
    EXPECT_EQ(read(c.backup), doc);
    EXPECT_EQ(read(c.file), "<a href=\"y\">x</a>");
    // A second conversion in the run keeps the first backup.
    link_edit again = at(read(c.file), "\"y\"", link_to_local, "host/z");
    convert_links(c.file, &again, 1);
    // Had the second conversion made a new backup, it would hold the link "y" and the downloaded
    // text would be lost.
    EXPECT_EQ(read(c.backup), doc);
    EXPECT_EQ(read(c.file), "<a href=\"z\">x</a>");
  }
}

TEST_F(ConvertTest, SymlinkTargetIsNotWrittenThrough)
{
  const std::string doc = "<a href=\"x\">x</a>";
  write("outside.html", doc);
  // The target of a symlink is resolved from the directory of the link, hence the "../".
  ASSERT_EQ(symlink("../outside.html", "host/a.html"), 0);
  link_edit e = at(doc, "\"x\"", link_to_local, "host/y");
  convert_links("host/a.html", &e, 1);
  EXPECT_EQ(read("outside.html"), doc);
  // lstat looks at the name itself. stat would follow a link that was still there and report a
  // regular file either way.
  struct stat st {};
  ASSERT_EQ(lstat("host/a.html", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read("host/a.html"), "<a href=\"y\">x</a>");
}

TEST_F(ConvertTest, UnreadableFileIsReported)
{
  link_edit e;
  e.conversion = link_to_local;
  e.local_name = "host/y";
  // The file does not exist; the call has to report that and return.
  convert_links("host/missing.html", &e, 1);
  EXPECT_NE(log_text().find("Cannot convert links in host/missing.html: "), std::string::npos)
      << log_text();
  // The failure must not leave an empty or partial file under the name either.
  EXPECT_FALSE(std::filesystem::exists("host/missing.html"));
}

TEST_F(ConvertTest, BackupNeverReplacesADownloadedFile)
{
  const std::string doc = "<a href=\"x\">x</a>";
  const std::string other = "a page of its own\n";
  write("host/page.html", doc);
  write("host/page.html.orig", other);
  (void)downloaded_file(dl_plain, "host/page.html");
  // This file was downloaded in its own right, and its name happens to be the backup name of
  // host/page.html.
  register_download("http://h/page.html.orig", "host/page.html.orig");
  (void)downloaded_file(dl_plain, "host/page.html.orig");
  startup_options().backupconverted = true;
  link_edit e = at(doc, "\"x\"", link_to_local, "host/y");
  convert_links("host/page.html", &e, 1);
  EXPECT_EQ(read("host/page.html.orig"), other);
  EXPECT_EQ(read("host/page.html"), doc); // unconverted rather than without its original
  EXPECT_NE(log_text().find("Cannot back up host/page.html as host/page.html.orig: File exists\n"),
            std::string::npos)
      << log_text();
}

TEST_F(ConvertTest, FailedWriteKeepsTheDocumentWhole)
{
  // Links made absolute grow the document past what may still be written.
  std::string doc;
  // Two hundred short links, so that making them absolute adds a lot to a small document.
  for (int i = 0; i < 200; ++i)
    doc += "<a href=\"p" + std::to_string(i) + "\">x</a>";
  write("host/a.html", doc);
  std::vector<link_edit> links;
  std::vector<std::string> urls;
  for (int i = 0; i < 200; ++i) {
    std::string raw = "\"p" + std::to_string(i) + "\"";
    urls.push_back("http://a-long-host-name.example/some/long/path/p" + std::to_string(i));
    links.push_back(at(doc, raw, link_to_absolute, nullptr, urls.back().c_str()));
  }
  // The original size fits under the limit, the converted one does not: each link gains 47 bytes
  // of host and path, 9400 in all, against a margin of 100.
  with_file_size_limit(doc.size() + 100,
                       [&] { convert_links("host/a.html", links.data(), links.size()); });
  EXPECT_EQ(read("host/a.html"), doc);
  EXPECT_NE(log_text().find("Cannot convert links in host/a.html: File too large\n"),
            std::string::npos)
      << log_text();
  // No temporary file is left behind.
  std::vector<std::string> left;
  // The new text goes to another file first, so the directory is listed to see that a failed
  // attempt has removed it.
  for (const auto &entry : std::filesystem::directory_iterator("host"))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"a.html"});
}

// The registry a run leaves says "converted" only of a page whose
// rewritten text was written whole: a later run reads the links of such a
// page as local names, and would drop those of a page left as downloaded.
TEST_F(ConvertTest, RegistryRecordsOnlyConversionsWrittenWhole)
{
  startup_options().convertlinks = true;
  std::string big; // grows past the file-size limit when its links go absolute
  for (int i = 0; i < 200; ++i)
    big += "<a href=\"p" + std::to_string(i) + "\">x</a>";
  // Its links lead to pages that were not downloaded, so they become absolute. The single link of
  // small.html leads to a saved file and stays short, so that page fits under the limit.
  write("host/big.html", big);
  write("host/small.html", "<a href=\"big.html\">b</a>");
  register_download("http://a-long-host-name.example/some/long/path/big.html", "host/big.html");
  register_download("http://a-long-host-name.example/some/long/path/small.html",
                    "host/small.html");
  register_html("host/big.html");
  register_html("host/small.html");
  // One run over both pages: the failure of one must not stop or mark the other.
  with_file_size_limit(big.size() + 100, [] { convert_all_links(); });
  ASSERT_EQ(read("host/big.html"), big) << log_text();
  EXPECT_FALSE(registry_converted_p("host/big.html"));
  EXPECT_TRUE(registry_converted_p("host/small.html"));
  write_mirror_registry();
  // A line holds tab-separated fields: file, URL, kind, then "converted" or "-".
  const std::string reg = read(mirror_registry_name);
  EXPECT_NE(reg.find("host/big.html\thttp://a-long-host-name.example/some/long/path/big.html"
                     "\tplain\t-\t"),
            std::string::npos)
      << reg;
  EXPECT_NE(reg.find("host/small.html\thttp://a-long-host-name.example/some/long/path/"
                     "small.html\tplain\tconverted\t"),
            std::string::npos)
      << reg;
}

TEST_F(ConvertTest, ConvertedFileKeepsItsPermissions)
{
  const std::string doc = "<a href=\"x\">x</a>";
  write("host/a.html", doc);
  // Set explicitly, since a newly created file would get its mode from defaults and the umask. The
  // replacement has to take over the mode of the file it replaces.
  ASSERT_EQ(chmod("host/a.html", 0640), 0);
  link_edit e = at(doc, "\"x\"", link_to_local, "host/y");
  convert_links("host/a.html", &e, 1);
  struct stat st {};
  ASSERT_EQ(stat("host/a.html", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Whatever a local name holds, the converted link stays one attribute value
// or one url() value: no quote, angle bracket or parenthesis gets out.
TEST_F(ConvertTest, HostileLocalNamesStayInsideTheirValue)
{
  // The three places where a name could break out: a quoted attribute, an unquoted one, and a
  // url() inside a style attribute.
  const std::string doc = "<a href='x'>1</a><a href=y>2</a><p style=\"background:url(z)\">";
  write("host/a.html", doc);
  const char *name = "host/q'\"<b> &(1).html";
  std::vector<link_edit> links = {at(doc, "'x'", link_to_local, name),
                                  at(doc, "y", link_to_local, name),
                                  at(doc, "z", link_to_local, name)};
  // Makes the last link use percent escapes. Those are harmless to the CSS value and to the HTML
  // attribute around it, whereas entities would be decoded before the CSS is read.
  links[2].from_css = true;
  convert_links("host/a.html", links.data(), links.size());
  EXPECT_EQ(read("host/a.html"),
            "<a href='q&#39;&quot;&lt;b&gt;&#32;&amp;(1).html'>1</a>"
            "<a href=\"q&#39;&quot;&lt;b&gt;&#32;&amp;(1).html\">2</a>"
            "<p style=\"background:url(q%27%22%3Cb%3E%20%26%281%29.html)\">");
}

// A whole run's conversion: links found by the HTML and CSS scanners, judged
// against the registry, rewritten byte for byte.
TEST_F(ConvertTest, ConvertAllLinksRewritesEveryRegisteredDocument)
{
  std::filesystem::create_directories("host/sub");
  std::filesystem::create_directories("host/img");
  write("host/index.html",
        "<html><head><base href=\"http://h/\">"
        "<link rel=stylesheet href=\"style.css\">"
        "<meta http-equiv=\"refresh\" content=\"5; url=sub/page.php\"></head>"
        "<body><a href='sub/page.php#top'>1</a>"
        "<a href=missing.html?a=1&amp;b=2>2</a>"
        "<a href=\"http://other/x\">3</a>"
        "<img src=\"img/logo.png\">"
        "<p style=\"background:url(img/bg.png)\">x</p></body></html>");
  write("host/sub/page.php.html", "<a href=\"../index.html\">home</a><a href=\"/\">root</a>");
  write("host/style.css", "body{background:url(\"img/bg.png\")}\n@import 'more.css';\n");
  const char *saved[][2] = {
      {"http://h/index.html", "host/index.html"},
      {"http://h/sub/page.php", "host/sub/page.php.html"},
      {"http://h/style.css", "host/style.css"},
      {"http://h/img/logo.png", "host/img/logo.png"},
      {"http://h/img/bg.png", "host/img/bg.png"},
  };
  for (const auto &entry : saved)
    register_download(entry[0], entry[1]);
  // Registered after its target, as a redirection to an unknown URL adds nothing.
  register_redirection("http://h/", "http://h/index.html");
  register_html("host/index.html");
  register_html("host/sub/page.php.html");
  register_css("host/style.css");
  register_html("host/deleted.html"); // registered, then taken away

  convert_all_links();

  // Links to saved files become relative names and the unsaved missing.html becomes absolute. The
  // base is emptied, because with the old one the relative names would still resolve to the
  // server.
  EXPECT_EQ(read("host/index.html"),
            "<html><head><base href=\"\">"
            "<link rel=stylesheet href=\"style.css\">"
            "<meta http-equiv=\"refresh\" content=\"5; URL=sub/page.php.html\"></head>"
            "<body><a href='sub/page.php.html#top'>1</a>"
            "<a href=\"http://h/missing.html?a=1&amp;b=2\">2</a>"
            "<a href=\"http://other/x\">3</a>"
            "<img src=\"img/logo.png\">"
            "<p style=\"background:url(img/bg.png)\">x</p></body></html>");
  EXPECT_EQ(read("host/sub/page.php.html"),
            "<a href=\"../index.html\">home</a><a href=\"../index.html\">root</a>");
  // The url() keeps its quotes. more.css was not saved, so the import gets its absolute address,
  // worked out from the URL of the style sheet.
  EXPECT_EQ(read("host/style.css"), "body{background:url(\"img/bg.png\")}\n"
                                    "@import 'http://h/more.css';\n");
  const std::string log = log_text();
  // index.html, page.php.html and style.css make three. The deleted page is registered as HTML but
  // has no URL any more, and is not counted.
  EXPECT_NE(log.find("Converted 3 files in "), std::string::npos) << log;
}

} // namespace

namespace {

// A file kept from an earlier run (time-stamping found it current) is
// converted again from its original, which stays as it is; without a
// backup, or without -K, the file has no original.
TEST_F(ConvertTest, KeptFileIsConvertedFromItsOriginal)
{
  struct kept_case {
    const char *name;
    bool backups;       // -K
    bool backup_exists; // the earlier run's backup is there
    const char *expected_original;
  };
  const kept_case cases[] = {
      {"with_backup", true, true, "host/page.orig"},
      {"no_backup_file", true, false, nullptr},
      {"without_backups", false, true, nullptr},
  };
  // The two texts show which one was read: sub.php is a registered URL, whereas sub.php.html is
  // merely the local name of its file.
  const std::string original = "<a href=\"sub.php\">x</a>";
  const std::string converted = "<a href=\"sub.php.html\">x</a>";
  for (const kept_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory and the same names, so the registry and the backup of the case
    // before have to go.
    convert_cleanup();
    std::filesystem::create_directories("host");
    std::filesystem::remove("host/page.orig");
    startup_options().backupconverted = c.backups;
    write("host/page.html", converted);
    if (c.backup_exists)
      write("host/page.orig", original);
    register_download("http://h/page", "host/page.html");
    register_download("http://h/sub.php", "host/sub.php.html");
    // Records the page as kept from an earlier run. Its kind decides the backup name that is
    // looked for, here host/page.orig.
    register_kept_file("host/page.html", dl_extension_added);
    const char *got = registry_original("host/page.html");
    if (!c.expected_original) {
      EXPECT_EQ(got, nullptr);
      // Without an original there is nothing to convert from in this test, so the case ends here.
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.expected_original);
    register_html("host/page.html");
    // Starting from the original, sub.php is found in the registry and becomes sub.php.html.
    // Starting from the converted text, sub.php.html would be looked up as a URL, not be found and
    // become absolute.
    convert_all_links();
    EXPECT_EQ(read("host/page.html"), converted);
    EXPECT_EQ(read("host/page.orig"), original);
  }
}

} // namespace
