#include "ftp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "init.h"
#include "../tools/net_test_support.h"

namespace {

TEST(Ftp, InsecureNames)
{
  struct name_case {
    const char *name;
    bool insecure;
  };
  const std::vector<name_case> cases = {
      {"", true},          {".", true},         {"..", true},     {"/etc/passwd", true},
      {"../x", true},      {"a/../b", true},    {"a", false},     {"..a", false},
      {"a..", false},      {"a b", false},      {".hidden", false},
  };
  for (const name_case &c : cases)
    EXPECT_EQ(has_insecure_name_p(c.name), c.insecure) << c.name;
}

TEST(Ftp, LengthLines)
{
  defaults();
  startup_options().verbose = 1;
  struct length_case {
    wgint size, start;
    bool authoritative;
    const char *line;
  };
  const std::vector<length_case> cases = {
      {500, 0, true, "Length: 500\n"},
      {2048, 1024, false, "Length: 2048 (2.0K), 1024 (1.0K) remaining (unauthoritative)\n"},
      {2000, 1500, true, "Length: 2000 (2.0K), 500 remaining\n"},
      {6, 24, false, "Length: 6 (unauthoritative)\n"}, // never a negative remainder
  };
  for (const length_case &c : cases) {
    net_test::log_capture log;
    print_length(c.size, c.start, c.authoritative);
    EXPECT_EQ(log.text(), c.line);
  }
}

} // namespace
