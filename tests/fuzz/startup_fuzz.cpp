// Fuzz target: startup-file lines ("name = value"), split by parse_line and
// applied by the command's handler, as every line of a startup file and
// every -e command is. One line per input line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "init.h"
#include "log.h"

using fuzz::check;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("startup_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  fuzz::reset_quiet_settings();
  std::string_view in(reinterpret_cast<const char *>(data), size);
  std::size_t pos = 0;
  while (pos <= in.size()) {
    std::size_t nl = in.find('\n', pos);
    if (nl == std::string_view::npos)
      nl = in.size();
    std::string_view line = in.substr(pos, nl - pos);
    pos = nl + 1;
    // Lines reach the parser from a C string reader: nothing after a NUL.
    line = line.substr(0, line.find('\0'));
    std::string name = "unset", value = "unset";
    int index = -7;
    parse_line_result r = parse_line(line, &name, &value, &index);
    switch (r) {
    case parse_ok:
      check(index >= 0, "accepted line without a command", line);
      (void)setval_internal(index, name.c_str(), value.c_str());
      break;
    case parse_blank:
    case parse_bad_syntax:
      check(name == "unset" && value == "unset" && index == -7, "outputs changed", line);
      break;
    case parse_unknown_name:
      check(value == "unset" && index == -7, "outputs changed for an unknown name", line);
      break;
    default:
      check(false, "unknown result", line);
    }
  }
  return 0;
}
