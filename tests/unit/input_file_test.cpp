// The reader of input lists: a plain list's lines in order, blank and bad
// ones left out (bad ones reported), lines bounded however they fall into
// the reads.
#include "input-file.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tools/net_test_support.h"

namespace {

using net_test::temp_dir;
using net_test::write_file;

// Result of draining one list. A list that failed to open and one that opened but held no entries
// both leave urls empty, so opened is what tells them apart.
struct read_list {
  bool opened = false;
  std::vector<std::string> urls;
  std::string log;
};

// Capture starts before the list is opened, so log holds the errors of opening as well as those
// reported for single lines. When opening yields null the loop is skipped, and the log is still
// returned.
read_list read_all(const std::string &file, const char *base = nullptr)
{
  net_test::log_capture log;
  read_list out;
  std::unique_ptr<input_list_reader> list = open_input_list(file.c_str(), false, base, nullptr);
  out.opened = list != nullptr;
  if (list)
    while (std::optional<input_entry> e = list->next()) {
      EXPECT_FALSE(e->convert_only);
      out.urls.push_back(e->url);
    }
  out.log = log.text();
  return out;
}

struct list_case {
  const char *name;
  std::string text;
  std::vector<std::string> urls;
  // Otherwise a piece of text that must occur somewhere in the log.
  std::string log_has; // "": nothing logged
};

TEST(input_list, plain_list_table)
{
  const std::string at_bound = "http://h/" + std::string(max_input_line - 9, 'a');
  const std::string past_bound = at_bound + "a";
  // Longer than the bound by itself, so a line padded with it is kept only if blanks around the
  // text are left out of its length.
  const std::string blanks(max_input_line + 10, ' ');
  const list_case cases[] = {
      {"lines_in_order_invalid_ones_reported",
       "\n  http://a/1  \n\t\nhttp://[::1/\nb.example/2\r\nftp://c/3",
       {"http://a/1", "http://b.example/2", "ftp://c/3"},
       "list: Invalid URL http://[::1/: Unterminated IPv6 numeric address\n"},
      {"line_at_the_bound_kept", at_bound + "\t \r\nhttp://h/x\n", {at_bound, "http://h/x"}, ""},
      {"line_past_the_bound_reported", past_bound + "\nhttp://h/x\n", {"http://h/x"},
       ": line too long\n"},
      {"line_far_past_the_bound_reported", at_bound + std::string(300000, 'b') + "\nhttp://h/x",
       {"http://h/x"}, ": line too long\n"},
      {"blanks_around_a_line_do_not_count", blanks + at_bound + blanks + "\n",
       {at_bound}, ""},
      {"text_after_blanks_past_the_bound_counts", at_bound + blanks + "x\nhttp://h/x\n",
       {"http://h/x"}, ": line too long\n"},
      {"empty_file", "", {}, ""},
  };
  for (const list_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string file = dir.file("list");
    write_file(file, c.text);
    const read_list got = read_all(file);
    EXPECT_TRUE(got.opened);
    EXPECT_EQ(got.urls, c.urls);
    // Searching for an empty string succeeds in any log, so "nothing logged" needs an exact
    // comparison.
    if (c.log_has.empty())
      EXPECT_EQ(got.log, "");
    else
      EXPECT_NE(got.log.find(c.log_has), std::string::npos) << got.log;
  }
}

TEST(input_list, relative_lines_resolved_against_the_base)
{
  temp_dir dir;
  const std::string file = dir.file("list");
  // One line of each kind: "x/1" is added to the base's directory, "/y" replaces its whole path,
  // and the full URL ignores the base.
  write_file(file, "x/1\n/y\nhttp://other/z\n");
  EXPECT_EQ(read_all(file, "http://base/dir/").urls,
            (std::vector<std::string>{"http://base/dir/x/1", "http://base/y", "http://other/z"}));
}

TEST(input_list, unreadable_list_is_null_and_told)
{
  temp_dir dir;
  const std::string missing = dir.file("missing");
  read_list got = read_all(missing);
  EXPECT_FALSE(got.opened);
  EXPECT_EQ(got.log, missing + ": No such file or directory\n");
  // The name exists this time, so the list must be refused for what it is, with its own error
  // text.
  const std::string directory = dir.path().string();
  got = read_all(directory);
  EXPECT_FALSE(got.opened);
  EXPECT_EQ(got.log, directory + ": Is a directory\n");
}

} // namespace
