/*
 * Checks the string, matching, file, time, number and memory helpers against fixed tables of
 * inputs and expected results, and against real files, pipes and child processes. Helpers under
 * test read process-wide settings through startup_options(), so tests that change them put
 * options{} back for whichever test runs next. Tests that touch the disk use a fixture that moves
 * the process into a new temporary directory and out again, which lets them use short relative
 * names. The later tests drive the background writer with a sink that fails on request, and prove
 * that pool blocks do not overlap by filling each with a pattern and reading it back.
 */
#include "utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "accept.h"
#include "init.h"
#include "kelm.h"
#include "log.h"
#include "main.h"
#include "progress.h"
#include "retry.h"
#include "url.h"

namespace {

// A fresh directory per test, entered for the test's duration, so that
// relative names like "kelm-log" land inside it.
class utils : public ::testing::Test {
protected:
  // The old working directory is noted before the switch, since TearDown has to return there.
  // Options are reset here as well as afterwards, so that the test does not depend on what ran
  // before it.
  void SetUp() override
  {
    startup_options() = options{};
    char templ[] = "/tmp/kelm-utils-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  // Leaves the directory before deleting it, so that the process never stands in a removed one.
  // The count from remove_all includes the directory itself, so even a test that made no files
  // gives 1.
  void TearDown() override
  {
    std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    EXPECT_GT(std::filesystem::remove_all(dir_, ec), 0u) << ec.message();
    startup_options() = options{};
  }
  // Replaces a file that already exists. A failed ASSERT returns only from this helper, so the
  // calling test goes on after it.
  static void write_file(const char *name, const std::string &data)
  {
    FILE *fp = std::fopen(name, "wb");
    ASSERT_NE(fp, nullptr) << name;
    std::fwrite(data.data(), 1, data.size(), fp);
    std::fclose(fp);
  }

  // Absolute, because the template starts at /tmp. Tests can build absolute names from it after
  // the working directory has changed.
  std::string dir_;
  std::filesystem::path old_cwd_;
};

using list = std::vector<std::string>;

// Each comma ends one element, so n commas give n + 1 elements and "a," ends with an empty one.
// Empty and null text are the exception and give no elements at all.
TEST(utils_strings, sepstring)
{
  struct {
    const char *text;
    list expected;
  } const cases[] = {
      {"a, b,c", {"a", "b", "c"}},
      {"", {}},
      {nullptr, {}},
      {"one", {"one"}},
      {"a ,b", {"a ", "b"}},        // blanks before a comma are kept
      {"a,\t \nb", {"a", "b"}},     // any white space after it is skipped
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {" a", {" a"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sepstring(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(utils_strings, ascii_rules)
{
  struct {
    const char *a, *b;
    int order; // sign of compare_nocase
  } const cases[] = {
      {"a", "B", -1},         // by folded letters, not by byte value
      {"Tries", "tRIES", 0},  {"abc", "ab", 1}, {"", "", 0},
      {"\xC4", "\xE4", -1},   // bytes above ASCII are never folded
      {"Z", "[", 1},          // folded first: "z" sorts after "["
  };
  for (const auto &c : cases) {
    // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 before the
    // comparison: a result of 25 becomes 1 - 0 = 1.
    int got = ascii::compare_nocase(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " " << c.b;
    // The equality helper has to agree with the ordering one: equal exactly where the order is 0.
    EXPECT_EQ(ascii::equal_nocase(c.a, c.b), c.order == 0) << c.a << " " << c.b;
  }
  // Blanks inside the text stay; vertical tab and form feed count as white space at the ends.
  EXPECT_EQ(ascii::trim(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(ascii::trim("   "), "");
  EXPECT_EQ(ascii::to_upper('i'), 'I');
  // Case changes touch ASCII letters only, so the bytes of multibyte characters pass through
  // unharmed.
  EXPECT_EQ(ascii::to_lower('\xC4'), '\xC4');
}

TEST(utils_strings, small_helpers)
{
  EXPECT_EQ(xstrdup_lower("MiXeD\xC3\x84"), "mixed\xC3\x84");
  const char text[] = "hello world";
  // The end pointer is exclusive: offsets 6 to 11 cover the five letters at 6 to 10.
  EXPECT_EQ(strdupdelim(text + 6, text + 11), "world");
  EXPECT_EQ(aprintf("%s-%d", "x", 42), "x-42");
  EXPECT_EQ(aprintf("%s", std::string(5000, 'y').c_str()).size(), 5000u);
  // A formatting failure that is not lack of memory (a wide character the C
  // locale cannot encode) gives the format itself and does not end the
  // program.
  static const wchar_t unencodable[] = {0x4e2d, 0};
  // Starting from ENOMEM shows that a value left over from earlier is not taken for lack of memory
  // when the conversion fails for another reason.
  errno = ENOMEM;
  EXPECT_EQ(aprintf("%ls", unencodable), "%ls");
  EXPECT_EQ(concat_strings("a", std::string("bc"), std::string_view("d")), "abcd");
  list l{"a"};
  merge_vecs(l, list{"b", "c"});
  vec_append(l, "d");
  EXPECT_EQ(l, (list{"a", "b", "c", "d"}));
  // Everything after the last slash of the first name is replaced. With no slash the second name
  // stands alone, and a slash at the very start is kept as the root.
  EXPECT_EQ(file_merge("a/b/c.html", "d.css"), "a/b/d.css");
  EXPECT_EQ(file_merge("/c.html", "d"), "/d");
  EXPECT_EQ(file_merge("c.html", "d"), "d");
}

TEST(utils_strings, read_number)
{
  // The used field is the number of bytes that belong to the number. 0 means that the text does
  // not start with one, and the value is then not looked at.
  struct row {
    const char *text;
    std::size_t used;
    double value;
  };
  const double inf = HUGE_VAL;
  // The longest valid beginning counts: "1e" uses one byte because an exponent needs a digit, and
  // "1.2.3" stops at the second point. A leading plus is refused. Numbers out of range still use
  // their whole text and give infinity or 0.
  const row rows[] = {
      {"0", 1, 0},          {"1.5", 3, 1.5},       {".5", 2, 0.5},
      {"5.", 2, 5},         {"0.05", 4, 0.05},     {"-2.25e3", 7, -2250},
      {"1e-3", 4, 0.001},   {"12abc", 2, 12},      {"1e", 1, 1},
      {"2E+2 ", 4, 200},    {"1.2.3", 3, 1.2},     {"inf", 3, inf},
      {"-Infinity", 9, -inf}, {"1e400", 5, inf},   {"1e-400", 6, 0},
      {"", 0, 0},           {"abc", 0, 0},         {".", 0, 0},
      {"-", 0, 0},          {"+1", 0, 0},          {"e5", 0, 0},
  };
  for (const row &r : rows) {
    double value = -7;
    EXPECT_EQ(ascii::read_number(r.text, &value), r.used) << r.text;
    if (r.used != 0) {
      EXPECT_EQ(value, r.value) << r.text;
    }
  }
  double value = 0;
  // Kept out of the table because NaN is unequal to itself, so the comparison there would fail.
  EXPECT_EQ(ascii::read_number("nan", &value), 3u);
  EXPECT_TRUE(std::isnan(value));
  // Long digit strings keep double precision.
  ASSERT_EQ(ascii::read_number("3.14159265358979323846264", &value), 25u);
  EXPECT_NEAR(value, M_PI, 1e-15);
  ASSERT_EQ(ascii::read_number("123456789012345678901234", &value), 24u);
  // Compared as a ratio: near 1.2e23 neighbouring doubles lie 2^24 apart, so an absolute tolerance
  // of 1e-15 would mean exact equality.
  EXPECT_NEAR(value / 1.2345678901234568e23, 1, 1e-15);

  // Up to 15 digits and powers within 10^22: exactly what the C library
  // reads, whatever the digits.
  std::uint64_t seed = 12345;
  // A fixed seed and unsigned arithmetic that wraps modulo 2^64 make every run try the same 2000
  // texts.
  auto next = [&seed] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (int i = 0; i < 2000; ++i) {
    std::string digits = std::to_string(next() % 1000000000000000ULL);
    // The point may fall anywhere, both ends included: the digits 123 can become ".123", "1.23" or
    // "123.".
    const std::size_t dot = next() % (digits.size() + 1);
    std::string text = digits.substr(0, dot) + "." + digits.substr(dot);
    if (dot == 0 && digits.empty())
      continue;
    // The exponent runs from -7 to 7. With 15 digits behind the point and e-7 the value is an
    // integer below 10^15 divided by 10^22. Both are exact as doubles, so a single division rounds
    // only once, which is why the check below can ask for equality with strtod.
    text += "e" + std::to_string(static_cast<int>(next() % 15) - 7);
    ASSERT_EQ(ascii::read_number(text, &value), text.size()) << text;
    EXPECT_EQ(value, std::strtod(text.c_str(), nullptr)) << text;
  }
}

TEST(utils_strings, memfatal_reports_and_exits)
{
  // EXPECT_EXIT runs the call in a child process and matches what it prints on standard error, so
  // the test program itself survives. A negative size such as -3 stands for an unknown amount and
  // gives the wording without a number.
  EXPECT_EXIT(memfatal("ctx", 100), ::testing::ExitedWithCode(1),
              ": ctx: Failed to allocate 100 bytes; memory exhausted.");
  EXPECT_EXIT(memfatal("aprintf", -3), ::testing::ExitedWithCode(1),
              ": aprintf: Failed to allocate enough memory; memory exhausted.");
#ifndef __SANITIZE_ADDRESS__ // the sanitizer's allocator stops such a request itself
  // The handler is installed only in the child, so the other tests keep the default one. Half of
  // max_size() is small enough for reserve() not to throw length_error, yet far too large to be
  // granted, so operator new has to call the handler.
  EXPECT_EXIT(
      {
        std::set_new_handler(memfatal_new_handler);
        std::vector<char> huge;
        huge.reserve(huge.max_size() / 2);
      },
      ::testing::ExitedWithCode(1), ": new: Failed to allocate enough memory; memory exhausted.");
#endif
}

// One row: the lists and the flag go into the options, then the file is judged. An empty list sets
// no condition.
struct accept_case {
  const char *name;
  list accept, reject;
  bool ignorecase;
  const char *file;
  bool expected;
};

TEST(utils_matching, acceptable)
{
  // An element with wildcards must match the whole last component of the path; one without is
  // compared with its end, so "gif" accepts even "agif". With both lists a name has to pass the
  // first and miss the second: "a.gif" fits "gif" but is refused by "a*".
  const accept_case cases[] = {
      {"suffix_accepts", {"gif"}, {}, false, "a.gif", true},
      {"suffix_rejects_other", {"gif"}, {}, false, "a.png", false},
      {"suffix_without_dot", {"gif"}, {}, false, "agif", true},
      {"only_last_component", {"gif"}, {}, false, "x.gif/a.png", false},
      {"dot_suffix", {".jpg"}, {}, false, "dir/photo.jpg", true},
      {"suffix_case_matters", {".jpg"}, {}, false, "PHOTO.JPG", false},
      {"suffix_ignorecase", {".jpg"}, {}, true, "PHOTO.JPG", true},
      {"pattern_ignorecase", {"*.gif"}, {}, true, "A.GIF", true},
      {"pattern_case_matters", {"*.gif"}, {}, false, "A.GIF", false},
      {"pattern_whole_name", {"a*"}, {}, false, "dir/abc", true},
      {"pattern_anchored", {"a*"}, {}, false, "xa", false},
      {"bracket_pattern", {"f[0-9].txt"}, {}, false, "f7.txt", true},
      {"reject_only", {}, {"*.png"}, false, "a.png", false},
      {"reject_only_other", {}, {"*.png"}, false, "a.gif", true},
      {"accept_and_reject", {"gif"}, {"a*"}, false, "a.gif", false},
      {"accept_not_rejected", {"gif"}, {"a*"}, false, "b.gif", true},
      {"second_element", {"png", "gif"}, {}, false, "b.gif", true},
      {"no_lists", {}, {}, false, "anything", true},
  };
  for (const auto &c : cases) {
    // Starting each row from the defaults keeps the lists of one row out of the next.
    startup_options() = options{};
    startup_options().accept = c.accept;
    startup_options().reject = c.reject;
    startup_options().ignorecase = c.ignorecase;
    EXPECT_EQ(acceptable(c.file), c.expected) << c.name;
  }
  startup_options() = options{};
  startup_options().accept = {"gif"};
  // The accept list alone would refuse a .png; the name of the output document passes in spite of
  // it. The whole name has to agree, so the same name inside a directory is refused.
  startup_options().outputdocument = "out.png";
  EXPECT_TRUE(acceptable("out.png"));
  EXPECT_FALSE(acceptable("dir/out.png"));
  startup_options() = options{};
}

// One row: the directory lists and the flag go into the options, then dir is judged.
struct accdir_case {
  const char *name;
  list include, exclude;
  bool ignorecase;
  const char *dir;
  bool expected;
};

TEST(utils_matching, accdir)
{
  const accdir_case cases[] = {
      {"exclude_itself", {}, {"/pub/secret"}, false, "/pub/secret", false},
      {"exclude_below", {}, {"/pub/secret"}, false, "/pub/secret/a", false},
      {"exclude_not_prefix_word", {}, {"/pub/secret"}, false, "/pub/secretive", true},
      {"exclude_without_slash", {}, {"/pub/secret"}, false, "pub/secret", false},
      {"include_wildcard_one_level", {"/pub/*"}, {}, false, "/pub/a", true},
      {"include_wildcard_not_across_slash", {"/pub/*"}, {}, false, "/pub/a/b", false},
      {"include_plain_ancestor", {"pub"}, {}, false, "/pub/a/b", true},
      {"include_plain_other", {"pub"}, {}, false, "/public", false},
      {"include_case_matters", {"/PUB"}, {}, false, "/pub/a", false},
      {"include_ignorecase", {"/PUB"}, {}, true, "/pub/a", true},
      {"exclude_pattern_ignorecase", {}, {"/Pub/*"}, true, "/pub/x", false},
      {"include_then_exclude", {"/pub"}, {"/pub/tmp"}, false, "/pub/tmp/x", false},
      {"include_and_not_excluded", {"/pub"}, {"/pub/tmp"}, false, "/pub/doc", true},
      {"no_lists", {}, {}, false, "/any/where", true},
  };
  for (const auto &c : cases) {
    startup_options() = options{};
    startup_options().includedirectories = c.include;
    startup_options().excludedirectories = c.exclude;
    startup_options().ignorecase = c.ignorecase;
    EXPECT_EQ(accdir(c.dir), c.expected) << c.name;
  }
  startup_options() = options{};
}

TEST(utils_matching, names_and_suffixes)
{
  // Only a dot in the last component starts a suffix, so "a/b.c/d" has none. A name ending in a
  // dot has an empty suffix, which is not the same as null.
  struct {
    const char *name;
    const char *suffix; // null: none
    bool html;
  } const cases[] = {
      {"page.HTML", "HTML", true}, {"page.htm", "htm", true},     {"page.shtml", "shtml", true},
      {"x.XHTML", "XHTML", true},  {"page.html5", "html5", false}, {"a/b.c/d", nullptr, false},
      {"noext", nullptr, false},   {"a.", "", false},              {"a.tar.gz", "gz", false},
      {"a.xyhtml", "xyhtml", false},
  };
  for (const auto &c : cases) {
    const char *s = suffix(c.name);
    if (c.suffix) {
      EXPECT_STREQ(s, c.suffix) << c.name;
    } else {
      EXPECT_EQ(s, nullptr) << c.name;
    }
    EXPECT_EQ(has_html_suffix_p(c.name), c.html) << c.name;
  }

  EXPECT_TRUE(has_wildcards_p("a*"));
  // A closing bracket alone is enough to count as a wildcard.
  EXPECT_TRUE(has_wildcards_p("a]"));
  EXPECT_FALSE(has_wildcards_p("a.b"));
  EXPECT_TRUE(match_tail("index.HTML", ".html", true));
  EXPECT_FALSE(match_tail("index.HTML", ".html", false));
  // A tail longer than the text cannot match, while an empty tail matches any text.
  EXPECT_FALSE(match_tail("ml", "html", false));
  EXPECT_TRUE(match_tail("x", "", false));
  // An empty directory contains every path. Otherwise the match has to end at a component
  // boundary, which is why "a/bc" is not below "a/b".
  EXPECT_TRUE(subdir_p("", "/anything"));
  EXPECT_TRUE(subdir_p("a/b", "a/b"));
  EXPECT_TRUE(subdir_p("a/b", "a/b/c"));
  EXPECT_FALSE(subdir_p("a/b", "a/bc"));
  EXPECT_FALSE(subdir_p("a/b/c", "a/b"));
  // As with fnmatch, 0 means a match and anything else means none.
  EXPECT_EQ(fnmatch_nocase("*.GIF", "x.gif", 0), 0);
  EXPECT_NE(fnmatch_nocase("*.GIF", "x.png", 0), 0);
  startup_options().ignorecase = false;
  EXPECT_TRUE(in_acclist({"index.html"}, "index.html", false));
  EXPECT_FALSE(in_acclist({"html"}, "index.html", false)); // exact without backward
  EXPECT_TRUE(in_acclist({"html"}, "index.html", true));
}

TEST(utils_matching, regex_dialects)
{
  // The compiler and the matcher of a row must belong to the same dialect, since the matcher works
  // on what that compiler produced. Matching is a search: without anchors "\\d{3}" is found inside
  // "x123".
  struct {
    regex_compile_fn compile;
    regex_match_fn match;
    const char *pattern;
    const char *text;
    bool expected;
  } const cases[] = {
      {compile_posix_regex, match_posix_regex, "^a.*\\.gif$", "a1.gif", true},
      {compile_posix_regex, match_posix_regex, "^a.*\\.gif$", "ba1.gif", false},
      {compile_posix_regex, match_posix_regex, "(png|jpe?g)$", "x.jpeg", true},
      {compile_posix_regex, match_posix_regex, "[[:digit:]]{3}", "ab12c", false},
      {compile_pcre_regex, match_pcre_regex, "\\d{3}", "x123", true},
      {compile_pcre_regex, match_pcre_regex, "foo(?!bar)", "foobar", false},
      {compile_pcre_regex, match_pcre_regex, "foo(?!bar)", "foobaz", true},
      // More groups than result slots still reports the match.
      {compile_pcre_regex, match_pcre_regex, "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)", "abcdefghijkl",
       true},
  };
  for (const auto &c : cases) {
    regex_ptr r = c.compile(c.pattern);
    ASSERT_NE(r, nullptr) << c.pattern;
    EXPECT_EQ(c.match(r.get(), c.text), c.expected) << c.pattern << " ~ " << c.text;
  }

  // Both dialects report an unclosed group in the same way: a null result and a message on
  // standard error that quotes the pattern.
  for (regex_compile_fn compile : {compile_posix_regex, compile_pcre_regex}) {
    ::testing::internal::CaptureStderr();
    regex_ptr bad = compile("a(");
    // Ends the capture as well as returning the text; the next pass could not start its own
    // capture otherwise.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad, nullptr);
    EXPECT_THAT(err, ::testing::HasSubstr("Invalid regular expression"));
    EXPECT_THAT(err, ::testing::HasSubstr("a("));
  }
}

TEST(utils_matching, accept_url)
{
  startup_options() = options{};
  EXPECT_TRUE(accept_url("http://h/x.png"));
  // The matcher and both compiled expressions are set for one dialect, as accept_url has to run
  // the expressions through the configured matcher.
  startup_options().regex_compiler = compile_posix_regex;
  startup_options().regex_matcher = match_posix_regex;
  startup_options().accept_regex = compile_posix_regex("\\.(png|gif)$");
  startup_options().reject_regex = compile_posix_regex("/private/");
  EXPECT_TRUE(accept_url("http://h/x.png"));
  EXPECT_FALSE(accept_url("http://h/x.html"));
  // The address fits the accept expression too, so this shows that the reject expression has the
  // last word.
  EXPECT_FALSE(accept_url("http://h/private/x.png"));
  startup_options() = options{};
}

TEST_F(utils, unique_names_and_exclusive_creation)
{
  // Asking for a name creates nothing, so the test has to write each file itself before the next
  // number is chosen.
  EXPECT_EQ(unique_name("x", true), "x");
  write_file("x", "");
  EXPECT_EQ(unique_name("x", true), "x.1");
  write_file("x.1", "");
  EXPECT_EQ(unique_name("x", false), "x.2");

  // A value set beforehand shows that the call really stores the name it chose.
  std::string chosen = "stale";
  file_ptr fp = unique_create("x", true, &chosen);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(chosen, "x.2");
  std::fputs("data", fp.get());
  // Closing writes out the four buffered bytes; before that the size on disk could still be 0.
  fp.reset();
  EXPECT_EQ(file_size("x.2"), 4);

  errno = 0;
  EXPECT_EQ(fopen_excl("x", false), nullptr);
  EXPECT_EQ(errno, EEXIST);
  // A planted symbolic link is not followed.
  ASSERT_EQ(symlink("target", "link"), 0);
  EXPECT_EQ(fopen_excl("link", true), nullptr);
  // Creating the file through the dangling link would have made its target.
  EXPECT_FALSE(file_exists_p("target"));
  file_ptr fresh = fopen_excl("fresh", true);
  EXPECT_NE(fresh, nullptr);
  EXPECT_TRUE(file_exists_p("fresh"));

  // Mode 0500 has no write permission, so creation fails for a reason that trying another number
  // cannot cure. The result is null and the chosen name is emptied.
  ASSERT_EQ(mkdir("closed", 0500), 0);
  chosen = "stale";
  // Root is not held back by permission bits, so the failure cannot be provoked there.
  if (geteuid() != 0) {
    EXPECT_EQ(unique_create("closed/f", false, &chosen), nullptr);
    EXPECT_EQ(chosen, "");
  }
}

TEST_F(utils, file_predicates)
{
  write_file("f", "12345");
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(symlink("d", "link-to-dir"), 0);
  ASSERT_EQ(symlink("missing", "dangling"), 0);
  // The two predicates treat links differently: file_exists_p follows them, so a dangling link
  // does not exist, while file_non_directory_p looks at the link, so a link to a directory is no
  // directory. A size of -1 means failure, and -2 marks rows whose size is not checked because it
  // depends on the file system.
  struct {
    const char *name;
    bool exists, non_directory;
    wgint size;
  } const cases[] = {
      {"f", true, true, 5},
      {"d", true, false, -2},
      {"link-to-dir", true, true, -2}, // the link itself is examined
      {"dangling", false, true, -1},
      {"absent", false, false, -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(file_exists_p(c.name), c.exists) << c.name;
    EXPECT_EQ(file_non_directory_p(c.name), c.non_directory) << c.name;
    if (c.size != -2) {
      EXPECT_EQ(file_size(c.name), c.size) << c.name;
    }
  }

  touch("f", 1000000000);
  struct stat st {};
  ASSERT_EQ(stat("f", &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);

  // An ordinary file is left alone and the call still reports success; only symbolic links are
  // removed.
  EXPECT_EQ(remove_link("f"), 0);
  EXPECT_TRUE(file_exists_p("f"));
  EXPECT_EQ(remove_link("dangling"), 0);
  // file_exists_p would be false for a dangling link even if it were still there, so the check
  // needs the predicate that examines the link itself.
  EXPECT_FALSE(file_non_directory_p("dangling"));
}

TEST_F(utils, make_directory)
{
  EXPECT_EQ(make_directory("a/b/c"), 0);
  struct stat st {};
  ASSERT_EQ(stat("a/b/c", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A path that is already there counts as success, so callers need not test for it first.
  EXPECT_EQ(make_directory("a/b/c"), 0);
  EXPECT_EQ(make_directory("a/b/d/"), 0);
  EXPECT_TRUE(file_exists_p("a/b/d"));
  std::string absolute = dir_ + "/abs/x";
  EXPECT_EQ(make_directory(absolute.c_str()), 0);
  EXPECT_TRUE(file_exists_p(absolute.c_str()));
  write_file("a/file", "");
  // A plain file in the middle of the path cannot be passed through, so this fails.
  EXPECT_EQ(make_directory("a/file/sub"), -1);
}

TEST_F(utils, read_whole_files)
{
  // 307200 bytes repeating every 26. A block of 4096 bytes is not a multiple of 26 (157 * 26 +
  // 14), so a page put one place off would show a pattern shifted by 14 letters.
  std::string big;
  for (int i = 0; i < 300 * 1024; ++i)
    big += static_cast<char>('a' + i % 26);
  const std::string data = big.substr(0, 3000);
  write_file("big", big);
  write_file("small", data);
  write_file("empty", "");

  // Small files are read into memory, large ones mapped.
  file_contents_ptr read_in = kelm_read_file("small");
  ASSERT_NE(read_in, nullptr);
  EXPECT_FALSE(read_in->mapped());
  EXPECT_EQ(read_in->view(), data);

  file_contents_ptr mapped = kelm_read_file("big");
  ASSERT_NE(mapped, nullptr);
  EXPECT_TRUE(mapped->mapped());
  EXPECT_EQ(mapped->view(), big);
  mapped->content()[0] = 'Z'; // a private mapping: the file stays as it was
  // Dropping the changed contents first makes the second read start afresh from the file.
  mapped.reset();
  file_contents_ptr again = kelm_read_file("big");
  EXPECT_EQ(again->view(), big);

  // An empty file is a success with length 0 and must not look like the null result of a failure.
  file_contents_ptr empty = kelm_read_file("empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length(), 0);

  errno = 0;
  EXPECT_EQ(kelm_read_file("absent"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(mkdir("dir", 0755), 0);
  errno = 0;
  EXPECT_EQ(kelm_read_file("dir"), nullptr); // callers print errno's text
  EXPECT_EQ(errno, EISDIR);

  // Standard input from a pipe cannot be mapped and is read in growing steps.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The same process writes and later reads, so the data has to fit the pipe's buffer: 3000 bytes
  // do, while a much larger text would block here with nobody to read it.
  ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // With a write end still open the reader would wait for more instead of seeing the end of the
  // input.
  close(fds[1]);
  // Standard input belongs to the whole test program, so a duplicate is kept and put back straight
  // after the read, before any assertion can leave the test.
  int saved_stdin = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  close(fds[0]);
  file_contents_ptr piped = kelm_read_file("-");
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  ASSERT_NE(piped, nullptr);
  EXPECT_FALSE(piped->mapped());
  EXPECT_EQ(piped->view(), data);
}

TEST_F(utils, max_length_of_missing_path)
{
  long name_max = pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 0);
  // pathconf fails on a path that does not exist, so the limit has to come from a directory above
  // it that does, here dir_ itself.
  std::string missing = dir_ + "/not/yet/there";
  EXPECT_EQ(get_max_length(missing.c_str(), static_cast<int>(missing.size()), _PC_NAME_MAX),
            name_max);
  EXPECT_EQ(get_max_length("", 0, _PC_NAME_MAX), name_max); // the current directory
  EXPECT_EQ(get_max_length("nothing-here", 12, _PC_NAME_MAX), name_max);
  // Below a file in the way of a directory: the limit where the directory
  // would be (creating it fails later with its own message).
  write_file("in-the-way", "x");
  std::string below = dir_ + "/in-the-way/sub";
  EXPECT_EQ(get_max_length(below.c_str(), static_cast<int>(below.size()), _PC_NAME_MAX),
            name_max);
}

TEST_F(utils, fork_to_background_chooses_log_file)
{
  // Occupies the default log name, which forces the background process to take "kelm-log.1".
  write_file("kelm-log", "older run");
  // out: what the exiting parent prints; report: what the detached child
  // was left with. Both reach end of file once both processes are gone.
  int out[2], report[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(report), 0);
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  // Three processes take part: the test, this child, and the one fork_to_background() splits off.
  // The child ends inside that call, and the code after it runs in the detached process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    close(report[0]);
    fork_to_background();
    std::string state = (getsid(0) == getpid() ? "session " : "no-session ") +
                        startup_options().logfile.value_or("-") + (isatty(STDOUT_FILENO) ? "" : " quiet");
    if (write(report[1], state.data(), state.size()) < 0)
      _exit(1);
    // _exit skips the exit handlers and stops this copy of the test program from going on to the
    // remaining tests.
    _exit(0);
  }
  // The test's own copies of the write ends must be closed, or the reads below would never reach
  // end of file.
  close(out[1]);
  close(report[1]);
  // Collects everything up to end of file or an error and closes the descriptor.
  auto drain = [](int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
      text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
  };
  std::string printed = drain(out[0]);
  std::string state = drain(report[0]);
  int status = 0;
  // This is the process that called fork_to_background(); it has to end with status 0. The
  // detached one is not the test's child and cannot be waited for, so its end is seen through the
  // pipe.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The bare dots around the file name stand for one quotation character each, whatever its style.
  EXPECT_THAT(printed, ::testing::MatchesRegex("Continuing in background, pid [0-9]+\\.\n"
                                               "Output will be written to .kelm-log\\.1.\\.\n"));
  EXPECT_EQ(state, "session kelm-log.1 quiet");
  EXPECT_TRUE(file_exists_p("kelm-log.1"));
}

TEST(utils_timeout, poll_deadline)
{
  // Zero seconds means no limit. The remaining time is then -1, which poll() takes as waiting
  // without end.
  poll_deadline none(0);
  EXPECT_EQ(none.remaining_ms(), -1);
  EXPECT_FALSE(none.expired());
  // 3600 seconds are 3600000 ms; asking only for more than 3000000 leaves ten minutes for a slow
  // machine.
  poll_deadline far(3600);
  EXPECT_GT(far.remaining_ms(), 3000 * 1000);
  EXPECT_FALSE(far.expired());
  // Regression (huge_time_limit): "readtimeout = 99999999999w" must not
  // overflow into a deadline in the past.
  poll_deadline huge(1e300);
  // Remaining time is an int of milliseconds, so a longer wait is cut to INT_MAX.
  EXPECT_EQ(huge.remaining_ms(), INT_MAX);
  EXPECT_FALSE(huge.expired());
  EXPECT_EQ(poll_deadline(std::nan("")).remaining_ms(), -1);
  poll_deadline tiny(1e-9);
  xsleep(0.001);
  // A deadline that has passed gives 0 and never a negative number, since -1 would turn it into an
  // endless wait.
  EXPECT_EQ(tiny.remaining_ms(), 0);
  EXPECT_TRUE(tiny.expired());
}

TEST(utils_random, ranges)
{
  // The upper bound is exclusive, so a maximum of 1 can only give 0.
  for (int max : {1, 2, 7, 1000}) {
    for (int i = 0; i < 2000; ++i) {
      int r = random_number(max);
      ASSERT_GE(r, 0);
      ASSERT_LT(r, max);
    }
  }
  // A maximum of 0 leaves no value to choose from and gives 0.
  EXPECT_EQ(random_number(0), 0);
  for (int i = 0; i < 2000; ++i) {
    double f = random_float();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  // With a log file chosen the width is 0, whatever terminal the tests run in.
  startup_options().logfile = "log";
  EXPECT_EQ(determine_screen_width(), 0);
  startup_options() = options{};
}

TEST(utils_encoding, base64)
{
  // Data is a std::string with its own length because one row holds a zero byte. The bytes 00 ff
  // fe split into the six-bit values 0, 15, 63 and 62, which are written "AP/+".
  struct {
    std::string data;
    const char *text;
  } const vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
      {"ab", "YWI="},     {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto &v : vectors) {
    char out[32];
    // The returned length leaves out the terminating zero that is written after the text.
    EXPECT_EQ(base64_encode(v.data.data(), v.data.size(), out), std::strlen(v.text));
    EXPECT_STREQ(out, v.text);
    EXPECT_EQ(base64_encode(v.data), v.text);
    std::optional<std::string> back = base64_decode(std::string_view(v.text));
    ASSERT_TRUE(back) << v.text;
    EXPECT_EQ(*back, v.data) << v.text;
  }

  // White space is skipped anywhere. Padding may be left out altogether but not in part: "Zg" is
  // read and "Zg=" is refused. Only white space may follow it. A single character left over holds
  // six bits, too few for a byte, so "Z" is malformed.
  struct {
    const char *text;
    const char *decoded; // null: malformed
  } const decodes[] = {
      {"Zm9v\r\nYmFy", "foobar"}, {" Z m 9 v ", "foo"}, {"Zg", "f"},   {"Zm8", "fo"},
      {"Zm9v!", nullptr},         {"Zg=a", nullptr},    {"Z===", nullptr}, {"Zg==Zg==", nullptr},
      {"Z", nullptr},             {"Zg=", nullptr},     {"====", nullptr}, {"Zg== ", "f"},
  };
  for (const auto &d : decodes) {
    char out[32];
    ssize_t n = base64_decode(d.text, out);
    if (!d.decoded) {
      EXPECT_EQ(n, -1) << d.text;
      EXPECT_FALSE(base64_decode(std::string_view(d.text))) << d.text;
    } else {
      // The result is not terminated by contract here, so n gives its length. Raising -1 to 0
      // keeps an unexpected failure from turning into an enormous size.
      EXPECT_EQ(std::string(out, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), d.decoded)
          << d.text;
    }
  }
}

// The sort looks only at key; seq is the position at the start and shows whether equal keys were
// reordered.
struct item {
  int key;
  int seq;
};

// Two comparisons give the sign without the overflow that x - y could have.
int by_key(const void *a, const void *b)
{
  int x = static_cast<const item *>(a)->key;
  int y = static_cast<const item *>(b)->key;
  return (x > y) - (x < y);
}

TEST(utils_encoding, stable_sort_keeps_equal_order)
{
  // Covers no items, one item, and even and odd counts. Keys run through -2, 0, 2, -1, 1 and
  // repeat, so 200 items hold 40 of each key and stability is put to the test.
  for (std::size_t count : {0u, 1u, 2u, 3u, 17u, 200u}) {
    std::vector<item> items;
    for (std::size_t i = 0; i < count; ++i)
      items.push_back({static_cast<int>((i * 7) % 5) - 2, static_cast<int>(i)});
    std::vector<item> expected = items;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const item &a, const item &b) { return a.key < b.key; });
    stable_sort(items.data(), items.size(), sizeof(item), by_key);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(items[i].key, expected[i].key) << count << "/" << i;
      EXPECT_EQ(items[i].seq, expected[i].seq) << count << "/" << i;
    }
  }
  // Two equal items are the smallest case in which an unstable merge would show.
  item two[] = {{1, 0}, {1, 1}};
  stable_sort(two, 2, sizeof(item), by_key);
  EXPECT_EQ(two[0].seq, 0);
}

TEST(utils_numbers, digits_and_decimal_text)
{
  // The smallest value matters because negating it does not fit the type.
  struct {
    wgint n;
    const char *text;
  } const cases[] = {
      {0, "0"},
      {-5, "-5"},
      {9, "9"},
      {10, "10"},
      {-10, "-10"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto &c : cases) {
    // The longest text has 20 characters with its sign, 21 bytes with the terminator.
    char buffer[24];
    char *end = number_to_string(buffer, c.n);
    EXPECT_STREQ(buffer, c.text);
    // The result points at the terminator, so a caller can go on writing from there.
    EXPECT_EQ(end, buffer + std::strlen(c.text));
    // A minus sign counts as a digit place: -10 needs 3.
    EXPECT_EQ(numdigit(c.n), static_cast<int>(std::strlen(c.text))) << c.text;
  }

  // All three results are kept before any is read, which works only while each call uses another
  // buffer. A pointer is good for two further calls on its thread.
  const char *a = number_to_static_string(1);
  const char *b = number_to_static_string(-22);
  const char *c = number_to_static_string(INT64_MIN);
  EXPECT_STREQ(a, "1");
  EXPECT_STREQ(b, "-22");
  EXPECT_STREQ(c, "-9223372036854775808");
  EXPECT_EQ(number_to_static_string(4), a); // the fourth reuses the first buffer
}

TEST(utils_numbers, thousands_separators_without_locale_separator)
{
  // Groups of three are counted from the right and the sign is no part of them, so -999999 gets
  // one comma and none after the minus.
  struct {
    wgint n;
    const char *text;
  } const cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-1000, "-1,000"},
      {1234567, "1,234,567"},
      {-999999, "-999,999"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
      {INT64_MAX, "9,223,372,036,854,775,807"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(with_thousand_seps(c.n), c.text) << c.n;
}

TEST(utils_numbers, human_readable)
{
  // Decimals appear only while the scaled value is below accuracy: 1536 / 1024 = 1.5 is under 10
  // and gives "1.5K", whereas 15728640 is exactly 15 M and gives "15M". Values under 1024 are
  // printed unscaled. Only the last division keeps a fraction: INT64_MAX is first cut to 8191 and
  // then divided by 1024, giving 7.9990234375.
  struct {
    wgint n;
    int accuracy, decimals;
    const char *text;
  } const cases[] = {
      {0, 10, 1, "0"},
      {-5, 10, 1, "-5"},
      {1023, 10, 1, "1023"},
      {1024, 10, 1, "1.0K"},
      {1536, 10, 1, "1.5K"},
      {123456789, 1000, 2, "117.74M"},
      {15728640, 10, 1, "15M"},
      {1048575, 1000, 2, "1024K"},
      // Just below a unit boundary rounds to four integer digits.
      {1048575, 2000, 2, "1024.00K"},
      {1073741824, 10, 2, "1.00G"},
      {INT64_MAX, 10, 2, "8.00E"},
      {INT64_MAX, 10, 99, "7.99902343750000000000E"}, // decimals are capped at 20
  };
  for (const auto &c : cases)
    EXPECT_STREQ(human_readable(c.n, c.accuracy, c.decimals), c.text) << c.n;
}

TEST(utils_numbers, print_decimal)
{
  // The smaller the value, the more decimals are tried: none for 12.3, one for 0.123, two for
  // 0.05, three for 0.0007, and 0.0001 ends as "0". The choice allows for rounding, so 9.95 gives
  // "10" and not "10.0". A tie goes to the even digit, as 1234.5 shows.
  struct {
    double x;
    const char *text;
  } const cases[] = {
      {0.5, "0.5"},   {12.3, "12"},    {0.0001, "0"},   {9.95, "10"},  {9.9, "9.9"},
      {0.96, "1.0"},  {0.05, "0.05"},  {0.123, "0.1"},  {0.0007, "0.001"}, {-12.3, "-12"},
      {-0.5, "-0.5"}, {0, "0"},        {1234.5, "1234"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(print_decimal(c.x), c.text) << c.x;
  // 1e300 has 301 digits before the point, so the buffer has to be sized for large values too.
  EXPECT_EQ(std::strlen(print_decimal(1e300)), 301u); // never truncated
}

TEST(utils_numbers, times_and_bits)
{
  const char *old_tz = std::getenv("TZ");
  // Copied because the pointer from getenv may no longer hold once setenv changes the variable.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library read the changed TZ before the times are formatted.
  tzset();
  EXPECT_STREQ(datetime_str(981173106), "2001-02-03 04:05:06");
  EXPECT_STREQ(time_str(981173106), "04:05:06");
  // 3 February is day 31 + 3 = 34 of the year.
  EXPECT_STREQ(fmttime(981173106, "%Y/%j"), "2001/034");
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  startup_options().reportspeed = false;
  EXPECT_EQ(convert_to_bits(1000), 1000);
  startup_options().reportspeed = true;
  EXPECT_EQ(convert_to_bits(1000), 8000);
  startup_options() = options{};
}

} // namespace

TEST(read_bounded_line, keeps_at_most_max_bytes_and_drops_the_rest_of_the_line)
{
  std::istringstream in(std::string("short\n") + std::string(100, 'x') + "tail\n\nlast");
  std::string line;
  // Starts as true so that the first call has to clear it for a line that fits.
  bool overlong = true;
  ASSERT_TRUE(read_bounded_line(in, line, 10, &overlong));
  EXPECT_EQ(line, "short");
  EXPECT_FALSE(overlong);
  // The second line has 104 bytes. Ten are kept and the other 94 are read and dropped up to the
  // line end, so the next call finds the empty line and not the "tail".
  ASSERT_TRUE(read_bounded_line(in, line, 10, &overlong));
  EXPECT_EQ(line, std::string(10, 'x'));
  EXPECT_TRUE(overlong);
  ASSERT_TRUE(read_bounded_line(in, line, 10, &overlong));
  EXPECT_EQ(line, "");
  EXPECT_FALSE(overlong);
  // Text without a final newline still counts as a line; only the call after it reports the end
  // and empties the string.
  ASSERT_TRUE(read_bounded_line(in, line, 10, &overlong));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(read_bounded_line(in, line, 10, &overlong));
  EXPECT_EQ(line, "");
}

// What a slot_writer's sink was given, failing from a given byte on.
struct recording_sink {
  std::string taken;
  // The default is so large that the sink never fails.
  std::size_t fail_at = SIZE_MAX;

  // Refuses a piece as a whole if it would pass fail_at, so the kept text always ends between two
  // pieces. The errno set here is what the writer has to hand on to its caller.
  static bool take(void *context, const char *data, std::size_t size)
  {
    auto *sink = static_cast<recording_sink *>(context);
    if (sink->taken.size() + size > sink->fail_at) {
      errno = ENOSPC;
      return false;
    }
    sink->taken.append(data, size);
    return true;
  }
};

// Pieces of every size arrive whole and in order, through small slots that
// wrap around the ring many times.
TEST(slot_writer, delivers_everything_in_order)
{
  // Declared outside the inner block so that it outlives the writer that holds its address.
  recording_sink sink;
  std::string sent;
  {
    slot_writer w(recording_sink::take, &sink, 1000, 3);
    ASSERT_TRUE(w.running());
    for (int i = 0; i < 2000; ++i) {
      // Pieces grow from 0 to 1999 bytes, 1999000 in all. Many are larger than a 1000-byte slot
      // and have to be split, and three slots must be reused again and again.
      std::string piece(static_cast<std::size_t>(i % 2500), static_cast<char>('a' + i % 26));
      ASSERT_TRUE(w.append(piece.data(), piece.size()));
      sent += piece;
      // Passing on a slot before it is full must not change the order or lose bytes.
      if (i % 7 == 0)
        w.hand_over();
    }
    // Waits for what is still queued, so only after it can the count be compared with everything
    // sent.
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(w.written(), static_cast<wgint>(sent.size()));
  }
  EXPECT_EQ(sink.taken, sent);
}

// After the sink's first failure the rest is dropped and the caller learns
// the error, from the next piece or at the end.
TEST(slot_writer, first_failure_is_kept_with_its_error)
{
  recording_sink sink;
  sink.fail_at = 2500;
  slot_writer w(recording_sink::take, &sink, 1000, 2);
  const std::string piece(1000, 'x');
  bool refused = false;
  // The sink runs apart from the caller, so which piece is refused first is not fixed. Fifty
  // pieces are far more than two slots can hold back, so the refusal must come within the loop.
  for (int i = 0; i < 50 && !refused; ++i)
    refused = !w.append(piece.data(), piece.size());
  EXPECT_TRUE(refused);
  EXPECT_EQ(errno, ENOSPC);
  // Cleared to show that finish() reports the stored error again by itself.
  errno = 0;
  EXPECT_FALSE(w.finish());
  EXPECT_EQ(errno, ENOSPC);
  // Two slots of 1000 bytes pass; a third would make 3000, above the limit of 2500, and is refused
  // whole.
  EXPECT_EQ(w.written(), 2000);
  EXPECT_EQ(sink.taken, std::string(2000, 'x'));
}

namespace {

// Fills a block with a pattern naming its owner, and checks it.
void stamp(void *block, std::size_t size, unsigned owner)
{
  // Word k depends on both the owner and k, so a block overwritten by another owner or shifted in
  // place no longer matches. The product wraps as unsigned arithmetic. Bytes beyond the last whole
  // word are not filled.
  auto *p = static_cast<unsigned *>(block);
  for (std::size_t k = 0; k < size / sizeof(unsigned); ++k)
    p[k] = owner * 2654435761u + static_cast<unsigned>(k);
}

// Works out the words that stamp() wrote for the same size and owner, and stops at the first
// difference.
bool stamped(const void *block, std::size_t size, unsigned owner)
{
  const auto *p = static_cast<const unsigned *>(block);
  for (std::size_t k = 0; k < size / sizeof(unsigned); ++k)
    if (p[k] != owner * 2654435761u + static_cast<unsigned>(k))
      return false;
  return true;
}

} // namespace

// Blocks over many chunks never overlap, are aligned for any type, and
// released ones are handed out again without disturbing the others.
TEST(block_pool, blocks_are_distinct_aligned_and_reusable)
{
  constexpr std::size_t size = 200;
  static block_pool &pool = *new block_pool(size); // never destroyed, by design
  std::vector<void *> blocks(3000);
  for (unsigned i = 0; i < blocks.size(); ++i) {
    blocks[i] = pool.allocate(size);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(blocks[i]) % alignof(std::max_align_t), 0u);
    stamp(blocks[i], size, i);
  }
  // Gives back every second block. The odd ones stay in use, so their stamps would show any damage
  // from the release or from the new blocks that follow.
  for (unsigned i = 0; i < blocks.size(); i += 2)
    pool.release(blocks[i]);
  for (unsigned i = 0; i < blocks.size(); i += 2) {
    blocks[i] = pool.allocate(size);
    // A different owner number tells the new contents from the old stamp that may still lie in the
    // reused block.
    stamp(blocks[i], size, i + 100000);
  }
  for (unsigned i = 0; i < blocks.size(); ++i)
    ASSERT_TRUE(stamped(blocks[i], size, i % 2 ? i : i + 100000)) << i;
  for (void *b : blocks)
    pool.release(b);
  // Releasing null is allowed and does nothing.
  pool.release(nullptr);
  // Everything went back: a new round gets blocks that work as well, and
  // from the chunks it had, not from new ones.
  const std::vector<void *> before = blocks;
  for (unsigned i = 0; i < blocks.size(); ++i) {
    blocks[i] = pool.allocate(size);
    stamp(blocks[i], size, i);
  }
  for (unsigned i = 0; i < blocks.size(); ++i)
    ASSERT_TRUE(stamped(blocks[i], size, i)) << i;
  // Without pooling the addresses say nothing about chunks, so the comparison is left out.
  if (block_pool::pools_blocks()) {
    auto chunks = [](const std::vector<void *> &v) {
      std::set<std::uintptr_t> in;
      // Clearing the low 16 bits gives the start of the 64 KiB chunk: 0x7f0000012345 becomes
      // 0x7f0000010000. Sets are compared because the blocks may come back in another order.
      for (void *b : v)
        in.insert(reinterpret_cast<std::uintptr_t>(b) & ~std::uintptr_t{0xffff}); // 64 KiB
      return in;
    };
    EXPECT_EQ(chunks(blocks), chunks(before));
  }
  for (void *b : blocks)
    pool.release(b);
}

// Threads that take and give back blocks at the same time get blocks of
// their own.
TEST(block_pool, threads_share_one_pool)
{
  constexpr std::size_t size = 48;
  static block_pool &pool = *new block_pool(size);
  std::vector<std::thread> threads;
  // One counter for each thread, so they can count without a lock; the totals are read only after
  // every join.
  std::vector<int> bad(4, 0);
  for (unsigned t = 0; t < 4; ++t)
    threads.emplace_back([&bad, t] {
      std::vector<void *> held;
      for (unsigned round = 0; round < 200; ++round) {
        for (unsigned i = 0; i < 100; ++i) {
          held.push_back(pool.allocate(size));
          // With i below 100 the number t * 1000 + i is unique among all blocks held at one time.
          stamp(held.back(), size, t * 1000 + i);
        }
        for (unsigned i = 0; i < 100; ++i) {
          // Checked before the release, since another thread may take and fill the block right
          // after it.
          bad[t] += !stamped(held[i], size, t * 1000 + i);
          pool.release(held[i]);
        }
        held.clear();
      }
    });
  for (std::thread &th : threads)
    th.join();
  EXPECT_THAT(bad, ::testing::Each(0));
}

// Arrays on either side of the size where they start to be mapped on their
// own keep every element through growth, and each byte of them is usable.
TEST(large_array_allocator, arrays_of_any_size_hold_their_elements)
{
  // One byte, then sizes at and just past 1 MiB, just under and at 2 MiB, and a larger one, so
  // that both ways of allocating and their edges are used.
  for (std::size_t bytes : {std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 8,
                            (std::size_t{2} << 20) - 1, std::size_t{2} << 20, std::size_t{5} << 20}) {
    auto *p = static_cast<unsigned char *>(allocate_large(bytes));
    std::memset(p, 0xa5, bytes);
    EXPECT_EQ(p[0], 0xa5);
    EXPECT_EQ(p[bytes - 1], 0xa5);
    release_large(p, bytes);
  }
  std::vector<std::uint32_t, large_array_allocator<std::uint32_t>> v;
  // 3145728 elements of four bytes make 12 MiB, so the vector grows through small and large arrays
  // and moves its elements between them.
  for (std::uint32_t i = 0; i < (3u << 20); ++i)
    v.push_back(i * 2654435761u);
  // Counting gives a single failure instead of up to three million messages.
  std::size_t wrong = 0;
  for (std::uint32_t i = 0; i < v.size(); ++i)
    wrong += v[i] != i * 2654435761u;
  EXPECT_EQ(wrong, 0u);
}

TEST(optional_text, behaves_as_an_optional_string)
{
  optional_text absent;
  EXPECT_FALSE(absent);
  EXPECT_EQ(absent, std::nullopt);
  EXPECT_EQ(absent.value_or("none"), "none");
  EXPECT_EQ(std::optional<std::string>(absent), std::nullopt);

  // An empty text is still a value and differs from an absent one.
  optional_text empty = std::string();
  EXPECT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(empty == absent);

  optional_text a = "q=1";
  optional_text b = a; // a copy owns its own text
  b->append("&r=2");
  EXPECT_EQ(*a, "q=1");
  EXPECT_EQ(*b, "q=1&r=2");
  EXPECT_FALSE(a == b);
  b = a;
  EXPECT_EQ(a, b);
  // b is not read after this, as its contents have been moved out.
  optional_text moved = std::move(b);
  EXPECT_EQ(*moved, "q=1");
  std::optional<std::string> kept = moved;
  EXPECT_EQ(kept, std::optional<std::string>("q=1"));
  // Each kind of assignment is tried on an object in the other state: nullopt over a text, then a
  // text over nothing.
  moved = std::nullopt;
  EXPECT_FALSE(moved);
  moved = std::optional<std::string>("x");
  EXPECT_EQ(*moved, "x");
  moved.reset();
  EXPECT_FALSE(moved.has_value());
}
