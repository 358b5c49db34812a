#include "ftp-ls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "init.h"
#include "url.h"
#include "../tools/net_test_support.h"

namespace {

struct expect_entry {
  std::string name;
  ftype type;
  wgint size;
  int perms;
  const char *link_target; // null: none
};

class FtpLs : public ::testing::Test {
protected:
  void SetUp() override
  {
    defaults();
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

void expect_entries(const fileinfo_list &got, const std::vector<expect_entry> &want)
{
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].perms, want[i].perms);
    if (want[i].link_target)
      EXPECT_EQ(got[i].link_target.value_or("(none)"), want[i].link_target);
    else
      EXPECT_FALSE(got[i].link_target);
  }
}

time_t utc(int y, int mon, int d, int h, int m)
{
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = m;
  return timegm(&t);
}

TEST_F(FtpLs, UnixListings)
{
  struct unix_case {
    const char *name;
    const char *text;
    std::vector<expect_entry> entries;
  };
  const std::vector<unix_case> cases = {
      {"with_group",
       "total 12\r\n"
       "drwxr-xr-x   2 user group  4096 Mar  5 14:02 my dir\r\n"
       "-rw-r--r--   1 user group  1234 Jan  1  2001 a.txt\r\n",
       {{"my dir", file_directory, 4096, 0755, nullptr},
        {"a.txt", file_plain, 1234, 0644, nullptr}}},
      {"without_group",
       "-rw-------  1 owner 17 Dec 24 1999 x\n"
       "drwx------  3 owner 512 Feb 29 2000 sub/\n",
       {{"x", file_plain, 17, 0600, nullptr}, {"sub", file_directory, 512, 0700, nullptr}}},
      {"symlinks",
       "lrwxrwxrwx 1 u g 7 Jan 1 2001 a -> b\n"
       "lrwxrwxrwx 1 u g 7 Jan 1 2001 c@ -> d e\n"
       "lrwxrwxrwx 1 u g 7 Jan 1 2001 broken\n",
       {{"a", file_symlink, 7, 0777, "b"}, {"c", file_symlink, 7, 0777, "d e"}}},
      {"exec_star",
       "-rwxr-xr-x 1 u g 10 Jan 1 2001 run*\n"
       "-rw-r--r-- 1 u g 10 Jan 1 2001 data*\n",
       {{"run", file_plain, 10, 0755, nullptr}, {"data*", file_plain, 10, 0644, nullptr}}},
      {"devices_and_tabs",
       "crw-rw-rw-\t1 root\troot\t1, 3 Jan  1  2001 null\n"
       "brw-rw----  1 root disk  8 Jan  1  2001 sda\n",
       {{"null", file_other, 3, 0666, nullptr}, {"sda", file_other, 8, 0660, nullptr}}},
      {"no_size_before_month", "-rw-r--r-- 1 u g Jan 1 2001 x\n", {}},
      {"month_first", "Jan 1 2001 x\n", {}},
      // The name begins after the one space ending the year column: its
      // own leading spaces stay.
      {"names_with_spaces", "-rw-r--r-- 1 u g 3 Jan 1 2001   two  spaces \n",
       {{"  two  spaces ", file_plain, 3, 0644, nullptr}}},
      {"leading_space_after_aligned_year",
       "-rw-r--r--    1 0        0               5 Nov 14  2023  lead\n"
       "-rw-r--r--    1 0        0               5 Nov 14 10:00  late\n",
       {{" lead", file_plain, 5, 0644, nullptr}, {" late", file_plain, 5, 0644, nullptr}}},
      {"huge_size", "-rw-r--r-- 1 u g 99999999999999999999999 Jan 1 2001 big\n",
       {{"big", file_plain, 0, 0644, nullptr}}},
      {"setuid_counts_as_exec", "-rwsr-xr-x 1 u g 1 Jan 1 2001 s\n",
       {{"s", file_plain, 1, 0755, nullptr}}},
      {"short_mode", "-rw 1 u g 1 Jan 1 2001 s\n", {{"s", file_plain, 1, 0, nullptr}}},
  };
  for (const unix_case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_entries(ftp_parse_unix_ls(c.text, false), c.entries);
  }
}

TEST_F(FtpLs, UnixTimes)
{
  fileinfo_list l = ftp_parse_unix_ls("-rw-r--r-- 1 u g 1 Jan 31 2001 a\n"
                                      "-rw-r--r-- 1 u g 1 Mar  5 14:02 b\n"
                                      "-rw-r--r-- 1 u g 1 Mar  5 14:02:33 c\n",
                                      false);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].timestamp, utc(2001, 1, 31, 0, 0));
  EXPECT_EQ(l[0].time_precision, precision_day);
  // No year: this year, or last year when March lies ahead.
  time_t now = time(nullptr);
  struct tm lt {};
  gmtime_r(&now, &lt);
  int year = lt.tm_year + 1900 - (lt.tm_mon < 2 ? 1 : 0);
  EXPECT_EQ(l[1].timestamp, utc(year, 3, 5, 14, 2));
  EXPECT_EQ(l[1].time_precision, precision_minutes);
  EXPECT_EQ(l[2].timestamp, utc(year, 3, 5, 14, 2) + 33);
}

// A Unix server lists UTC times: the client's zone changes nothing.
TEST_F(FtpLs, UnixTimesAreUtcInAnyZone)
{
  for (const char *zone : {"JST-9", "EST5EDT", "UTC"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    fileinfo_list l = ftp_parse_unix_ls("-rw-r--r-- 1 u g 1 Jul 31 2001 a\n"
                                        "-rw-r--r-- 1 u g 1 Jan  2 03:04 b\n", false);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].timestamp, utc(2001, 7, 31, 0, 0));
    time_t now = time(nullptr);
    struct tm gt {};
    gmtime_r(&now, &gt);
    EXPECT_EQ(l[1].timestamp, utc(gt.tm_year + 1900, 1, 2, 3, 4));
  }
  // Told that the server lists its local time, one hour ahead of UTC.
  setenv("KELM_TIMEZONE_DIFFERENTIAL", "-3600", 1);
  EXPECT_EQ(ftp_parse_unix_ls("-rw-r--r-- 1 u g 1 Jul 31 2001 a\n", false)[0].timestamp,
            utc(2001, 7, 30, 23, 0));
  unsetenv("KELM_TIMEZONE_DIFFERENTIAL");
}

TEST_F(FtpLs, WindowsListings)
{
  const char *text =
      "01-31-97  11:32PM       <DIR>          sub\r\n"
      "01-31-05  12:05AM                 1234 f.txt\r\n"
      "12-01-2020  01:00PM                   77 four digit.bin\r\n"
      "short line\r\n"
      "13-45-97  11:32PM       <DIR>          bad day\r\n";
  fileinfo_list l = ftp_parse_winnt_ls(text);
  expect_entries(l, {{"sub", file_directory, 0, 0755, nullptr},
                     {"f.txt", file_plain, 1234, 0644, nullptr},
                     {"four digit.bin", file_plain, 77, 0644, nullptr}});
  EXPECT_EQ(l[0].timestamp, utc(1997, 1, 31, 23, 32));
  EXPECT_EQ(l[1].timestamp, utc(2005, 1, 31, 0, 5));
  EXPECT_EQ(l[2].timestamp, utc(2020, 12, 1, 13, 0));
  EXPECT_EQ(l[0].time_precision, precision_minutes);
}

TEST_F(FtpLs, VmsListings)
{
  const char *text =
      "\r\n"
      "Directory DISK$USER:[ANON]\r\n"
      "\r\n"
      "FOO.DIR;1  1/3  5-JAN-2001 10:01:02  [U]  (RWED,RWED,RE,)\r\n"
      "README.TXT;12\r\n"
      "           4/6  7-FEB-2002 11:12:13  [U]  (RWED,RWED,R,R)\r\n"
      "A^_B^2eC;3  1/3  5-JAN-2001 10:01:02  [U]  (RWED,RWED,RE,)\r\n"
      "KEEP^;2  1/3  5-JAN-2001 10:01:02  [U]  (RWED,RWED,RE,)\r\n"
      "\r\n"
      "Total of 4 files, 12/18 blocks.\r\n";
  fileinfo_list l = ftp_parse_vms_ls(text);
  expect_entries(l, {{"FOO", file_directory, 0, 0750, nullptr},
                     {"README.TXT", file_plain, 0, 0744, nullptr},
                     {"A B.C", file_plain, 0, 0750, nullptr},
                     {"KEEP;2", file_plain, 0, 0750, nullptr}});
  EXPECT_EQ(l[0].timestamp, utc(2001, 1, 5, 10, 1) + 2);
  EXPECT_EQ(l[1].timestamp, utc(2002, 2, 7, 11, 12) + 13);
  setenv("KELM_TIMEZONE_DIFFERENTIAL", "-3600", 1);
  EXPECT_EQ(ftp_parse_vms_ls(text)[0].timestamp, utc(2001, 1, 5, 9, 1) + 2);
  setenv("KELM_TIMEZONE_DIFFERENTIAL", "99999999999", 1); // out of bounds: ignored
  EXPECT_EQ(ftp_parse_vms_ls(text)[0].timestamp, utc(2001, 1, 5, 10, 1) + 2);
  unsetenv("KELM_TIMEZONE_DIFFERENTIAL");
  EXPECT_TRUE(ftp_parse_vms_ls("Directory X:[Y]\r\n\r\nTotal of 0 files.\r\n").empty());
}

// Of several versions of a file the newest is the one kept (RETR of the
// bare name returns it), wherever it stands in the listing.
TEST_F(FtpLs, VmsNewestVersionCounts)
{
  const char *text =
      "Directory DISK$USER:[ANON]\r\n\r\n"
      "REPORT.TXT;3  1/3  9-MAR-2024 10:00:00  [U]  (RWED,RWED,RE,)\r\n"
      "REPORT.TXT;2  1/3  5-JAN-2001 10:00:00  [U]  (RWED,RWED,RE,)\r\n"
      "OTHER.TXT;1   1/3  5-JAN-2001 10:00:00  [U]  (RWED,RWED,RE,)\r\n"
      "OTHER.TXT;7   1/3  8-JAN-2001 10:00:00  [U]  (RWED,RWED,RE,)\r\n"
      "REPORT.TXT;1  1/3  4-JAN-2001 10:00:00  [U]  (RWED,RWED,RE,)\r\n"
      "\r\nTotal of 5 files, 5/15 blocks.\r\n";
  fileinfo_list l = ftp_parse_vms_ls(text);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].name, "REPORT.TXT");
  EXPECT_EQ(l[0].timestamp, utc(2024, 3, 9, 10, 0));
  EXPECT_EQ(l[1].name, "OTHER.TXT");
  EXPECT_EQ(l[1].timestamp, utc(2001, 1, 8, 10, 0));
}

// Names that would leave the download directory or loop a recursion never
// come out of any parser.
TEST_F(FtpLs, HostileNamesAreDropped)
{
  const char *unix_text =
      "drwxr-xr-x 2 u g 1 Jan 1 2001 .\n"
      "drwxr-xr-x 2 u g 1 Jan 1 2001 ..\n"
      "-rw-r--r-- 1 u g 1 Jan 1 2001 /etc/passwd\n"
      "-rw-r--r-- 1 u g 1 Jan 1 2001 a/../../b\n"
      "-rw-r--r-- 1 u g 1 Jan 1 2001 ../up\n"
      "lrwxrwxrwx 1 u g 1 Jan 1 2001 ../l -> /etc\n"
      "-rw-r--r-- 1 u g 1 Jan 1 2001 ok\n";
  expect_entries(ftp_parse_unix_ls(unix_text, false), {{"ok", file_plain, 1, 0644, nullptr}});
  std::string with_nul = "-rw-r--r-- 1 u g 1 Jan 1 2001 a";
  with_nul += '\0';
  with_nul += "b\n";
  EXPECT_TRUE(ftp_parse_unix_ls(with_nul, false).empty());
  const char *win_text =
      "01-31-97  11:32PM       <DIR>          ..\r\n"
      "01-31-97  11:32PM       <DIR>          .\r\n"
      "01-31-97  11:32PM                  1 ..\\..\\x/y\r\n"
      "01-31-97  11:32PM                  1 /etc/passwd\r\n";
  EXPECT_TRUE(ftp_parse_winnt_ls(win_text).empty());
  const char *vms_text = "..;1  1/3  5-JAN-2001 10:01:02  [U]  (RWED,RWED,RE,)\r\n"
                         "A^2fB;1  1/3  5-JAN-2001 10:01:02  [U]  (RWED,RWED,RE,)\r\n"
                         "^2e^2e.DIR;1  1/3  5-JAN-2001 10:01:02  [U]  (RWED,RWED,RE,)\r\n";
  EXPECT_TRUE(ftp_parse_vms_ls(vms_text).empty());
  // An absurdly long line is dropped, the rest parsed.
  std::string long_line = "-rw-r--r-- 1 u g 1 Jan 1 2001 " +
                          std::string(ftp_listing_max_line, 'x') + "\nfoo\n" +
                          "-rw-r--r-- 1 u g 1 Jan 1 2001 after\n";
  expect_entries(ftp_parse_unix_ls(long_line, false),
                 {{"after", file_plain, 1, 0644, nullptr}});
}

TEST_F(FtpLs, DispatchBySystemType)
{
  net_test::temp_dir dir;
  std::string f = dir.file(".listing");
  net_test::write_file(f, "-rwx------ 1 u g 5 Jan 1 2001 x\n");
  EXPECT_EQ(ftp_parse_ls(f.c_str(), sys_unix).at(0).perms, 0700);
  EXPECT_EQ(ftp_parse_ls(f.c_str(), sys_macos).at(0).perms, 0644);
  EXPECT_EQ(ftp_parse_ls(f.c_str(), sys_winnt).at(0).perms, 0644);
  EXPECT_EQ(ftp_parse_ls(f.c_str(), sys_other).at(0).perms, 0700);
  net_test::write_file(f, "01-31-05  12:05AM                 1234 f.txt\r\n");
  EXPECT_EQ(ftp_parse_ls(f.c_str(), sys_winnt).at(0).name, "f.txt");
  EXPECT_TRUE(ftp_parse_ls(dir.file("missing").c_str(), sys_unix).empty());
}

TEST_F(FtpLs, IndexPageEscapesEverything)
{
  std::unique_ptr<url> u = url_parse("ftp://u:secret@h.example:2121/pub/d/", nullptr, true).url;
  ASSERT_TRUE(u);
  fileinfo_list l;
  fileinfo a;
  a.name = "<script>'x'\"&.txt";
  a.size = 12;
  a.timestamp = utc(2001, 1, 31, 10, 5);
  a.time_precision = precision_minutes;
  l.push_back(a);
  fileinfo d;
  d.type = file_directory;
  d.name = "sub";
  l.push_back(d);
  fileinfo s;
  s.type = file_symlink;
  s.name = "ln";
  s.link_target = "<b>";
  s.timestamp = utc(2001, 2, 1, 0, 0);
  l.push_back(s);
  std::string page = ftp_index_text(*u, l);
  EXPECT_EQ(page.find("secret"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("'x'"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("<title>Index of /pub/d on h.example:2121</title>"), std::string::npos);
  EXPECT_NE(page.find("  2001 Jan 31 10:05  File        <a href=\"ftp://u@h.example:2121/pub/d/"
                      "%3Cscript%3E&#39;x&#39;%22%26.txt\">&lt;script&gt;&#39;x&#39;&quot;&amp;.txt</a>"
                      "  (12 bytes)\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("  time unknown       Directory   <a href=\"ftp://u@h.example:2121/pub/d/"
                      "sub/\">sub/</a> \n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("  2001 Feb 01        Link        <a href=\"ftp://u@h.example:2121/pub/d/"
                      "ln\">ln</a> -> &lt;b&gt;\n"),
            std::string::npos)
      << page;
}

} // namespace
