#include "init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <type_traits>
#include <sstream>
#include <string>
#include <vector>

#include "exits.h"
#include "log.h"
#include "main.h"
#include "runstate.h"

namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir(const char *tag) {
  std::string tmpl = std::string("/tmp/kelm_init_") + tag + "_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
    std::abort();
  return fs::path(buf.data());
}

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The home directory is looked up once per process, so it is pinned before
// any test runs.
class PinnedHome : public ::testing::Environment {
public:
  void SetUp() override {
    home = make_temp_dir("home");
    setenv("HOME", home.c_str(), 1);
    unsetenv("KELMRC");
    unsetenv("SYSTEM_KELMRC");
    unsetenv("no_proxy");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  static inline fs::path home;
};

[[maybe_unused]] ::testing::Environment *const pinned_home =
    ::testing::AddGlobalTestEnvironment(new PinnedHome);

class InitTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::setlocale(LC_ALL, "C");
    exec_name = "kelm";
    dir_ = make_temp_dir("case");
    defaults();
  }
  void TearDown() override {
    unsetenv("KELMRC");
    unsetenv("SYSTEM_KELMRC");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Sets name (as a startup-file line would) and returns the messages.
  static bool set(const std::string &name, const std::string &value, std::string *err = nullptr) {
    std::string stripped;
    for (char c : name)
      if (c != '-' && c != '_')
        stripped += c;
    int index = command_by_name(stripped);
    EXPECT_NE(index, -1) << name;
    testing::internal::CaptureStderr();
    bool ok = setval_internal(index, name.c_str(), value.c_str());
    std::string captured = testing::internal::GetCapturedStderr();
    if (err)
      *err = captured;
    return ok;
  }

  fs::path dir_;
};

// One value per case; check reads the stored result back as text.
struct value_case {
  const char *command;
  const char *value;
  bool ok;
  const char *stored; // expected text of the field after the call
  const char *message; // expected standard error ("" for none)
};

using reader = std::function<std::string()>;

std::string str(const opt_string &s) { return s ? "[" + *s + "]" : "unset"; }
std::string list(const opt_list &l) {
  std::string out;
  for (const std::string &e : l)
    out += "[" + e + "]";
  return out;
}
std::string num(double d) {
  std::ostringstream ss;
  ss << d;
  return ss.str();
}

std::string read_setting(const std::string &command) {
  if (command == "quiet")
    return startup_options().quiet ? "1" : "0";
  if (command == "tries")
    return std::to_string(startup_options().tries);
  if (command == "cutdirs")
    return std::to_string(startup_options().cutdirs);
  if (command == "quota")
    return std::to_string(startup_options().quota);
  if (command == "limitrate")
    return std::to_string(startup_options().limitrate);
  if (command == "wait")
    return num(startup_options().wait);
  if (command == "method")
    return str(startup_options().method);
  if (command == "dirprefix")
    return str(startup_options().dirprefix);
  if (command == "logfile")
    return str(startup_options().logfile);
  if (command == "reject")
    return list(startup_options().reject);
  if (command == "excludedirectories")
    return list(startup_options().excludedirectories);
  if (command == "header")
    return list(startup_options().header);
  if (command == "warcheader")
    return list(startup_options().warcheader);
  if (command == "preferfamily")
    return std::to_string(startup_options().preferfamily);
  if (command == "secureprotocol")
    return std::to_string(startup_options().secureprotocol);
  if (command == "regextype")
    return std::to_string(startup_options().regextype);
  if (command == "reportspeed")
    return startup_options().reportspeed ? "1" : "0";
  if (command == "certificatetype")
    return std::to_string(startup_options().certificatetype);
  if (command == "useragent")
    return str(startup_options().useragent);
  if (command == "verbose")
    return std::to_string(startup_options().verbose);
  if (command == "progress")
    return str(startup_options().progress);
  if (command == "timeout")
    return num(startup_options().dnstimeout) + "/" + num(startup_options().connecttimeout) + "/" + num(startup_options().readtimeout);
  if (command == "restrictfilenames")
    return std::to_string(startup_options().restrict_os) + std::to_string(startup_options().restrict_case) +
           (startup_options().restrict_control ? "c" : "-") + (startup_options().restrict_nonascii ? "a" : "-");
  ADD_FAILURE() << "no reader for " << command;
  return "";
}

// Each row starts from the defaults unless it continues the previous row
// (a command name of "+name" keeps the state, for accumulating lists).
const value_case value_cases[] = {
    {"quiet", "on", true, "1", ""},
    {"quiet", "YES", true, "1", ""},
    {"quiet", "1", true, "1", ""},
    {"quiet", "Off", true, "0", ""},
    {"quiet", "no", true, "0", ""},
    {"quiet", "0", true, "0", ""},
    {"quiet", "true", false, "0", "kelm: quiet: Invalid boolean 'true'; use `on' or `off'.\n"},
    {"quiet", "", false, "0", "kelm: quiet: Invalid boolean ''; use `on' or `off'.\n"},
    {"cutdirs", "5", true, "5", ""},
    {"cutdirs", " 7", true, "7", ""},
    {"cutdirs", "+3", true, "3", ""},
    {"cutdirs", "2147483647", true, "2147483647", ""},
    {"cutdirs", "2147483648", false, "0", "kelm: cutdirs: Invalid number '2147483648'.\n"},
    {"cutdirs", "-1", false, "0", "kelm: cutdirs: Invalid number '-1'.\n"},
    {"cutdirs", "inf", false, "0", "kelm: cutdirs: Invalid number 'inf'.\n"},
    {"cutdirs", "0x10", false, "0", "kelm: cutdirs: Invalid number '0x10'.\n"},
    {"cutdirs", "", false, "0", "kelm: cutdirs: Invalid number ''.\n"},
    // Regression (double_sign_number): "--5" was read as -(-5).
    {"cutdirs", "--5", false, "0", "kelm: cutdirs: Invalid number '--5'.\n"},
    {"cutdirs", "+-5", false, "0", "kelm: cutdirs: Invalid number '+-5'.\n"},
    {"cutdirs", "-0", true, "0", ""},
    {"tries", "inf", true, "0", ""},
    {"tries", "INF", true, "0", ""},
    {"tries", "-1", false, "20", "kelm: tries: Invalid number '-1'.\n"},
    {"tries", "5 # five", false, "20", "kelm: tries: Invalid number '5 # five'.\n"},
    {"quota", "2m", true, "2097152", ""},
    {"quota", "inf", true, "0", ""},
    {"quota", "1.5k", true, "1536", ""},
    {"quota", "1T", true, "1099511627776", ""},
    {"quota", " 1 k ", true, "1024", ""},
    {"quota", "10.", true, "10", ""},
    {"quota", ".5k", true, "512", ""},
    {"quota", "-5", false, "0", "kelm: quota: Invalid byte value '-5'\n"},
    {"quota", "INF", false, "0", "kelm: quota: Invalid byte value 'INF'\n"},
    {"quota", "1e3", false, "0", "kelm: quota: Invalid byte value '1e3'\n"},
    {"quota", "1.2.3", false, "0", "kelm: quota: Invalid byte value '1.2.3'\n"},
    {"quota", "k", false, "0", "kelm: quota: Invalid byte value 'k'\n"},
    {"quota", "", false, "0", "kelm: quota: Invalid byte value ''\n"},
    {"quota", "9000000000t", false, "0", "kelm: quota: Invalid byte value '9000000000t'\n"},
    {"limitrate", "20K", true, "20480", ""},
    {"wait", "2h", true, "7200", ""},
    {"wait", "1.5", true, "1.5", ""},
    {"wait", "3M", true, "180", ""},
    {"wait", "1w", true, "604800", ""},
    {"wait", "2d", true, "172800", ""},
    {"wait", "inf", false, "0", "kelm: wait: Invalid time period 'inf'\n"},
    {"wait", "-1", false, "0", "kelm: wait: Invalid time period '-1'\n"},
    {"wait", "5x", false, "0", "kelm: wait: Invalid time period '5x'\n"},
    {"method", "get", true, "[GET]", ""},
    {"dirprefix", "a//", true, "[a]", ""},
    {"dirprefix", "/", true, "[/]", ""},
    {"dirprefix", "~/dl", true, "[~/dl]", ""},
    {"logfile", "x/", true, "[x/]", ""},
    {"reject", "gif, jpg", true, "[gif][jpg]", ""},
    {"+reject", "png", true, "[gif][jpg][png]", ""},
    {"+reject", "", true, "", ""},
    {"reject", "a ,b", true, "[a ][b]", ""},
    {"excludedirectories", "/a/,/b", true, "[/a][/b]", ""},
    {"excludedirectories", "/", true, "[/]", ""},
    {"excludedirectories", "/c//", true, "[/c/]", ""},
    {"header", "Accept-Language: de", true, "[Accept-Language: de]", ""},
    {"+header", "X-Empty:", true, "[Accept-Language: de][X-Empty:]", ""},
    {"+header", "Bad Name: x", false, "[Accept-Language: de][X-Empty:]",
     "kelm: header: Invalid header 'Bad Name: x'.\n"},
    {"+header", "", true, "", ""},
    {"header", ": x", false, "", "kelm: header: Invalid header ': x'.\n"},
    {"header", "NoColon", false, "", "kelm: header: Invalid header 'NoColon'.\n"},
    {"header", "A: b\nC: d", false, "", "kelm: header: Invalid header 'A: b\\nC: d'.\n"},
    {"warcheader", "operator: me", true, "[operator: me]", ""},
    {"warcheader", "bad", false, "", "kelm: warcheader: Invalid WARC header 'bad'.\n"},
    {"restrictfilenames", "windows,lowercase", true, "11c-", ""},
    {"restrictfilenames", "nocontrol,ascii", true, "00-a", ""},
    {"restrictfilenames", "uppercase", true, "02c-", ""},
    {"restrictfilenames", "windows,Ascii", false, "00c-",
     "kelm: restrictfilenames: Invalid restriction 'Ascii',\n"
     "    use [unix|windows],[lowercase|uppercase],[nocontrol],[ascii].\n"},
    {"restrictfilenames", "unix,foo,ascii", false, "00c-",
     "kelm: restrictfilenames: Invalid restriction 'foo,ascii',\n"
     "    use [unix|windows],[lowercase|uppercase],[nocontrol],[ascii].\n"},
    {"preferfamily", "ipv6", true, "1", ""},
    {"preferfamily", "IPv4", true, "0", ""},
    {"+preferfamily", "ipv5", false, "2", "kelm: preferfamily: Invalid value 'ipv5'.\n"},
    {"secureprotocol", "TLSv1_2", true, "5", ""},
    {"+secureprotocol", "tls13", false, "5", "kelm: secureprotocol: Invalid value 'tls13'.\n"},
    {"secureprotocol", "pfs", true, "6", ""},
    {"regextype", "PCRE", true, "0", ""},
    {"+regextype", "perl", false, "1", "kelm: regextype: Invalid value 'perl'.\n"},
    {"reportspeed", "BITS", true, "1", ""},
    {"+reportspeed", "bytes", false, "0", "kelm: reportspeed: Invalid value 'bytes'.\n"},
    {"certificatetype", "DER", true, "1", ""},
    {"certificatetype", "asn1", true, "1", ""},
    {"certificatetype", "p12", false, "0", "kelm: certificatetype: Invalid value 'p12'.\n"},
    {"useragent", "Foo/1.0", true, "[Foo/1.0]", ""},
    {"useragent", "", true, "[]", ""},
    {"useragent", "a\nb", false, "unset", "kelm: useragent: Invalid value 'a\\nb'.\n"},
    {"verbose", "off", true, "0", ""},
    {"verbose", "on", true, "1", ""},
    {"verbose", "maybe", false, "-1",
     "kelm: verbose: Invalid boolean 'maybe'; use `on' or `off'.\n"},
    {"timeout", "30", true, "30/30/30", ""},
    {"timeout", "x", false, "0/0/900", "kelm: timeout: Invalid time period 'x'\n"},
    {"progress", "dot:mega", true, "[dot:mega]", ""},
    {"progress", "bogus", false, "unset", "kelm: progress: Invalid progress type 'bogus'.\n"},
};

TEST_F(InitTest, ValueSyntaxes) {
  for (const value_case &c : value_cases) {
    std::string command = c.command;
    bool keep = command.front() == '+';
    if (keep)
      command.erase(0, 1);
    else
      defaults();
    SCOPED_TRACE(command + " = " + c.value);
    std::string err;
    EXPECT_EQ(set(command, c.value, &err), c.ok);
    EXPECT_EQ(read_setting(command), c.stored);
    EXPECT_EQ(err, c.message);
  }
}

TEST_F(InitTest, SpellingsShareOneField) {
  struct alias_case {
    const char *name;
    const char *value;
    std::function<bool()> stored;
  };
  const alias_case cases[] = {
      {"continue", "on", [] { return startup_options().alwaysrest; }},
      {"htmlextension", "on", [] { return startup_options().adjustextension; }},
      {"numtries", "3", [] { return startup_options().tries == 3; }},
      {"login", "me", [] { return startup_options().ftpuser == "me"; }},
      {"passwd", "pw", [] { return startup_options().ftppassword == "pw"; }},
      {"ftp_passwd", "pw", [] { return startup_options().ftppassword == "pw"; }},
      {"http-passwd", "pw", [] { return startup_options().httppassword == "pw"; }},
      {"ProxyPasswd", "pw", [] { return startup_options().proxypassword == "pw"; }},
  };
  for (const alias_case &c : cases) {
    defaults();
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(set(c.name, c.value));
    EXPECT_TRUE(c.stored());
  }
}

struct sequence_case {
  const char *label;
  std::vector<std::pair<const char *, const char *>> commands;
  bool dirstruct, dirstruct_off, recursive, timestamping, removelisting;
  int reclevel;
};

const sequence_case sequence_cases[] = {
    {"mirror", {{"mirror", "on"}}, true, false, true, true, false, -1},
    {"mirror after dirstruct off", {{"dirstruct", "off"}, {"mirror", "on"}}, false, true, true,
     true, false, -1},
    {"mirror off changes nothing", {{"mirror", "off"}}, false, false, false, false, true, 5},
    {"recursive", {{"recursive", "on"}}, true, false, true, false, true, 5},
    {"recursive after dirstruct off", {{"dirstruct", "off"}, {"recursive", "on"}}, false, true,
     true, false, true, 5},
    {"dirstruct off after recursive", {{"recursive", "on"}, {"dirstruct", "off"}}, false, true,
     true, false, true, 5},
    {"recursive off keeps dirstruct", {{"recursive", "on"}, {"recursive", "off"}}, true, false,
     false, false, true, 5},
    {"htmlify off stops removing listings", {{"htmlify", "off"}}, false, false, false, false,
     false, 5},
    {"htmlify on leaves removelisting", {{"removelisting", "off"}, {"htmlify", "on"}}, false,
     false, false, false, false, 5},
};

TEST_F(InitTest, MirrorRecursiveDirstructInterplay) {
  for (const sequence_case &c : sequence_cases) {
    SCOPED_TRACE(c.label);
    defaults();
    for (const auto &[name, value] : c.commands)
      ASSERT_TRUE(set(name, value));
    EXPECT_EQ(startup_options().dirstruct, c.dirstruct);
    EXPECT_EQ(startup_options().dirstruct_off, c.dirstruct_off);
    EXPECT_EQ(startup_options().recursive, c.recursive);
    EXPECT_EQ(startup_options().timestamping, c.timestamping);
    EXPECT_EQ(startup_options().removelisting, c.removelisting);
    EXPECT_EQ(startup_options().reclevel, c.reclevel);
  }
}

TEST_F(InitTest, DefaultsAndNoProxyFromEnvironment) {
  setenv("no_proxy", "a.example, b.example", 1);
  defaults();
  unsetenv("no_proxy");
  EXPECT_EQ(list(startup_options().noproxy), "[a.example][b.example]");
  EXPECT_EQ(startup_options().verbose, -1);
  EXPECT_EQ(startup_options().tries, 20);
  EXPECT_EQ(startup_options().reclevel, 5);
  EXPECT_EQ(startup_options().maxredirect, 20);
  EXPECT_EQ(startup_options().dotbytes, 1024);
  EXPECT_EQ(startup_options().dotsinline, 50);
  EXPECT_EQ(startup_options().dotspacing, 10);
  EXPECT_EQ(startup_options().startpos, -1);
  EXPECT_EQ(startup_options().readtimeout, 900);
  EXPECT_EQ(startup_options().waitretry, 10);
  EXPECT_EQ(startup_options().preferfamily, prefer_none);
  EXPECT_EQ(startup_options().regextype, regex_type_posix);
  EXPECT_TRUE(startup_options().restrict_control);
  EXPECT_FALSE(startup_options().restrict_nonascii);
  for (bool on : {startup_options().addhostdir, startup_options().cache, startup_options().checkcertificate, startup_options().cookies, startup_options().dnscache,
                  startup_options().glob, startup_options().htmlify, startup_options().httpkeepalive, startup_options().iri, startup_options().netrc, startup_options().passiveftp,
                  startup_options().removelisting, startup_options().retrsymlinks, startup_options().robots, startup_options().useproxy,
                  startup_options().useservertimestamps, startup_options().warccompression, startup_options().warcdigests,
                  startup_options().warckeeplog})
    EXPECT_TRUE(on);
  EXPECT_FALSE(startup_options().recursive);
  EXPECT_FALSE(startup_options().useragent);

  setenv("no_proxy", "", 1);
  defaults();
  unsetenv("no_proxy");
  EXPECT_TRUE(startup_options().noproxy.empty());
}

TEST_F(InitTest, TableIsSortedWithItsRows) {
  std::span<const command> table = command_table();
  ASSERT_EQ(table.size(), 162u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::string_view name = table[i].name;
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    }));
    if (i > 0) {
      EXPECT_LT(std::string_view(table[i - 1].name), name);
    }
    EXPECT_EQ(command_by_name(name), static_cast<int>(i));
  }
}

TEST_F(InitTest, CommandLookup) {
  struct lookup_case {
    const char *name;
    const char *found; // null: not found
  };
  const lookup_case cases[] = {
      {"dirprefix", "dirprefix"}, {"DirPrefix", "dirprefix"}, {"ACCEPT", "accept"},
      {"warctempdir", "warctempdir"}, {"dir-prefix", nullptr}, {"dirprefi", nullptr},
      {"dirprefixx", nullptr}, {"", nullptr}, {"zzz", nullptr},
  };
  for (const lookup_case &c : cases) {
    SCOPED_TRACE(c.name);
    int index = command_by_name(c.name);
    if (!c.found) {
      EXPECT_EQ(index, -1);
    } else {
      ASSERT_NE(index, -1);
      EXPECT_STREQ(command_table()[static_cast<std::size_t>(index)].name, c.found);
    }
  }
}

TEST_F(InitTest, ParallelCountsAreOneToSixtyFour) {
  struct row {
    const char *value;
    bool accepted;
  };
  for (const char *name : {"parallel", "parallel_per_host"}) {
    for (const row r : {row{"1", true}, row{"64", true}, row{"8", true}, row{"0", false},
                        row{"65", false}, row{"-1", false}, row{"many", false}}) {
      SCOPED_TRACE(std::string(name) + "=" + r.value);
      EXPECT_EQ(set(name, r.value), r.accepted);
    }
  }
  EXPECT_TRUE(set("parallel", "8"));
  EXPECT_EQ(startup_options().parallel, 8);
}

// Every row takes a value of its kind, so no command is a dead entry.
TEST_F(InitTest, EveryCommandAcceptsAValueOfItsKind) {
  for (const command &c : command_table()) {
    SCOPED_TRACE(c.name);
    const char *value = "x";
    switch (c.kind) {
    case cmd_kind::boolean:
    case cmd_kind::spec_dirstruct:
    case cmd_kind::spec_htmlify:
    case cmd_kind::spec_mirror:
    case cmd_kind::spec_recursive:
    case cmd_kind::spec_verbose:
      value = "on";
      break;
    case cmd_kind::number:
    case cmd_kind::number_inf:
    case cmd_kind::bytes:
    case cmd_kind::bytes_sum:
    case cmd_kind::time:
    case cmd_kind::spec_timeout:
      value = "3";
      break;
    case cmd_kind::cert_type:
      value = "pem";
      break;
    case cmd_kind::spec_header:
    case cmd_kind::spec_warc_header:
      value = "X: y";
      break;
    case cmd_kind::spec_prefer_family:
      value = "none";
      break;
    case cmd_kind::spec_progress:
      value = "bar";
      break;
    case cmd_kind::spec_regex_type:
      value = "pcre";
      break;
    case cmd_kind::spec_report_speed:
      value = "bits";
      break;
    case cmd_kind::spec_restrict_file_names:
      value = "unix";
      break;
    case cmd_kind::spec_secure_protocol:
    case cmd_kind::spec_compression:
      value = "auto";
      break;
    case cmd_kind::spec_retry_on_status:
      value = "503";
      break;
    case cmd_kind::spec_segments:
    case cmd_kind::parallel_count:
      value = "4";
      break;
    default:
      break;
    }
    EXPECT_TRUE(set(c.name, value));
  }
}

// The connections of a segmented transfer: 1 to 16, nothing else.
TEST_F(InitTest, SegmentsWithinTheirBounds) {
  for (const char *good : {"1", "4", "16"})
    EXPECT_TRUE(set("segments", good)) << good;
  EXPECT_EQ(startup_options().segments, 16);
  for (const char *bad : {"0", "17", "-1", "x", ""})
    EXPECT_FALSE(set("segments", bad)) << bad;
  EXPECT_EQ(startup_options().segments, 16);
}

// A status list is stored as codes and lower-case classes; a bad entry
// keeps the list as it was; an empty value clears it.
TEST_F(InitTest, RetryStatusList) {
  EXPECT_TRUE(set("retry_on_status", " 429 , 5XX,408"));
  EXPECT_EQ(startup_options().retryonstatus, (opt_list{"429", "5xx", "408"}));
  EXPECT_FALSE(set("retryonstatus", "503,6xx"));
  EXPECT_EQ(startup_options().retryonstatus, (opt_list{"429", "5xx", "408"}));
  EXPECT_TRUE(set("retryonstatus", ""));
  EXPECT_TRUE(startup_options().retryonstatus.empty());
}

struct parse_case {
  const char *line;
  parse_line_result result;
  const char *name;
  const char *value;
  const char *command;
};

const parse_case parse_cases[] = {
    {"", parse_blank, "", "", nullptr},
    {"   \t ", parse_blank, "", "", nullptr},
    {"   # tries = 5", parse_blank, "", "", nullptr},
    {"tries 5", parse_bad_syntax, "", "", nullptr},
    {"tries: 5", parse_bad_syntax, "", "", nullptr},
    {"tr!es = 5", parse_bad_syntax, "", "", nullptr},
    {"tries = 5", parse_ok, "tries", "5", "tries"},
    {"tries=5\r", parse_ok, "tries", "5", "tries"},
    {"  Dir_Prefix \t=  /tmp/x y  ", parse_ok, "Dir_Prefix", "/tmp/x y", "dirprefix"},
    {"dir-prefix=a=b # c", parse_ok, "dir-prefix", "a=b # c", "dirprefix"},
    {"tries =", parse_ok, "tries", "", "tries"},
    {"no-such = 1", parse_unknown_name, "no-such", "", nullptr},
    {"= 5", parse_unknown_name, "", "", nullptr},
};

TEST_F(InitTest, ParseLine) {
  for (const parse_case &c : parse_cases) {
    SCOPED_TRACE(c.line);
    std::string name;
    std::string value;
    int index = -1;
    EXPECT_EQ(parse_line(c.line, &name, &value, &index), c.result);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(index, c.command ? command_by_name(c.command) : -1);
  }
}

struct file_case {
  const char *label;
  std::string contents;
  bool ok;
  std::string message; // "%F" stands for the file name
};

const file_case file_cases[] = {
    {"good lines and comments", "# settings\n\ntries = 7\n  quota=1k  \n", true, ""},
    {"one bad one good", "tries = 7\nbogus line\n", false,
     "kelm: Syntax error in %F at line 2.\n"},
    {"unknown command", "nosuch = 1\ntries=7\n", false,
     "kelm: Unknown command 'nosuch' in %F at line 1.\n"},
    {"bad value then good", "tries = x\ntries = 7\n", false,
     "kelm: tries: Invalid number 'x'.\nkelm: Error in %F at line 1.\n"},
    {"crlf endings", "tries = 7\r\n", true, ""},
    {"no final newline", "tries = 7", true, ""},
    {"comment after value", "tries = 7\nquota = 5 # five\n", false,
     "kelm: quota: Invalid byte value '5 # five'\nkelm: Error in %F at line 2.\n"},
};

std::string expand_file(std::string text, const std::string &file) {
  for (std::size_t at; (at = text.find("%F")) != std::string::npos;)
    text.replace(at, 2, file);
  return text;
}

TEST_F(InitTest, RunKelmrcReadsEveryLine) {
  for (const file_case &c : file_cases) {
    SCOPED_TRACE(c.label);
    defaults();
    fs::path file = dir_ / "rc";
    write_file(file, c.contents);
    testing::internal::CaptureStderr();
    bool ok = run_kelmrc(file.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(startup_options().tries, 7);
    EXPECT_EQ(err, expand_file(c.message, file.string()));
  }
}

TEST_F(InitTest, UnreadableFileIsNotAnError) {
  fs::path missing = dir_ / "missing";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(run_kelmrc(missing.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kelm: Cannot read " + missing.string() + " (No such file or directory).\n");
}

TEST_F(InitTest, LongLinesAreRead) {
  std::string agent(100000, 'a');
  write_file(dir_ / "rc", "useragent = " + agent + "\n");
  EXPECT_TRUE(run_kelmrc((dir_ / "rc").c_str()));
  EXPECT_EQ(startup_options().useragent, agent);
}

struct tilde_case {
  const char *line;
  const char *command;
  std::string from_file;  // with "%H" for the home directory
  std::string from_execute;
};

const tilde_case tilde_cases[] = {
    {"dirprefix = ~/dl//", "dirprefix", "%H/dl", "~/dl"},
    {"logfile = ~//x", "logfile", "%H/x", "~//x"},
    {"dirprefix = ~/", "dirprefix", "%H", "~"},
    {"dirprefix = ~user/x", "dirprefix", "~user/x", "~user/x"},
    {"useragent = ~/x", "useragent", "~/x", "~/x"},
    {"dirprefix = a/~/x", "dirprefix", "a/~/x", "a/~/x"},
};

TEST_F(InitTest, TildeExpandedOnlyFromStartupFiles) {
  const std::string home = PinnedHome::home.string();
  for (const tilde_case &c : tilde_cases) {
    SCOPED_TRACE(c.line);
    defaults();
    write_file(dir_ / "rc", std::string(c.line) + "\n");
    ASSERT_TRUE(run_kelmrc((dir_ / "rc").c_str()));
    const opt_string &field = std::string(c.command) == "logfile"     ? startup_options().logfile
                              : std::string(c.command) == "useragent" ? startup_options().useragent
                                                                      : startup_options().dirprefix;
    std::string expected = c.from_file;
    if (expected.starts_with("%H"))
      expected.replace(0, 2, home);
    EXPECT_EQ(field, expected);

    defaults();
    run_command(c.line);
    EXPECT_EQ(field, c.from_execute);
  }
}

TEST_F(InitTest, DebugTraceMasksPasswords) {
  struct trace_case {
    const char *name;
    const char *value;
    const char *trace;
  };
  const trace_case cases[] = {
      {"tries", "5", "Setting tries (tries) to 5\n"},
      {"password", "s3cret", "Setting password (password) to *****\n"},
      {"passwd", "s3cret", "Setting passwd (passwd) to *****\n"},
      {"http_password", "s3cret", "Setting http_password (httppassword) to *****\n"},
      {"proxy-passwd", "s3cret", "Setting proxy-passwd (proxypasswd) to *****\n"},
      {"user", "me", "Setting user (user) to me\n"},
      // Regression (header_secret_in_trace): credentials in header lines
      // and in proxy URLs stay out of the trace too.
      {"header", "Authorization: Bearer tok", "Setting header (header) to Authorization: *****\n"},
      {"header", "proxy-authorization: Basic eA==",
       "Setting header (header) to proxy-authorization: *****\n"},
      {"header", "Cookie: sid=1", "Setting header (header) to Cookie: *****\n"},
      {"post_data", "user=a&pass=b", "Setting post_data (postdata) to *****\n"},
      {"bodydata", "{\"token\":1}", "Setting bodydata (bodydata) to *****\n"},
      {"header", "Accept: */*", "Setting header (header) to Accept: */*\n"},
      {"http_proxy", "http://u:pw@proxy:3128/",
       "Setting http_proxy (httpproxy) to http://u:*****@proxy:3128/\n"},
      {"https_proxy", "u:pw@proxy:3128", "Setting https_proxy (httpsproxy) to u:*****@proxy:3128\n"},
      {"ftpproxy", "proxy:21", "Setting ftpproxy (ftpproxy) to proxy:21\n"},
      {"referer", "http://a:b@c/x@y", "Setting referer (referer) to http://a:*****@c/x@y\n"},
      {"referer", "http://c/p:q@r", "Setting referer (referer) to http://c/p:q@r\n"},
  };
  fs::path log = dir_ / "debug.log";
  for (const trace_case &c : cases) {
    SCOPED_TRACE(c.name);
    log_init(log.c_str(), false);
    startup_options().debug = false;
    ASSERT_TRUE(set(c.name, c.value));
    startup_options().debug = true;
    ASSERT_TRUE(set(c.name, c.value));
    logflush();
    EXPECT_EQ(read_file(log), c.trace);
  }
  log_init(nullptr, false);
}

TEST_F(InitTest, CommandLineAndExecuteEntries) {
  setoptval("tries", "3", "tries");
  EXPECT_EQ(startup_options().tries, 3);
  run_command("dir_prefix = out/");
  EXPECT_EQ(startup_options().dirprefix, "out");
  EXPECT_EXIT(setoptval("tries", "x", "tries"), testing::ExitedWithCode(2),
              "^kelm: --tries: Invalid number 'x'.\n$");
  EXPECT_EXIT(run_command("tries 3"), testing::ExitedWithCode(2),
              "^kelm: Invalid --execute command 'tries 3'\n$");
  EXPECT_EXIT(run_command("nosuch=1"), testing::ExitedWithCode(2),
              "^kelm: Invalid --execute command 'nosuch=1'\n$");
  EXPECT_EXIT(run_command("tries=x"), testing::ExitedWithCode(2),
              "^kelm: tries: Invalid number 'x'.\n$");
}

TEST_F(InitTest, InitializeReadsSystemThenUserFile) {
  write_file(dir_ / "system", "tries = 3\nquota = 1k\n");
  write_file(dir_ / "user", "tries = 4\n");
  setenv("SYSTEM_KELMRC", (dir_ / "system").c_str(), 1);
  setenv("KELMRC", (dir_ / "user").c_str(), 1);
  initialize();
  EXPECT_EQ(startup_options().tries, 4);
  EXPECT_EQ(startup_options().quota, 1024);
}

TEST_F(InitTest, InitializeFallsBackToHomeKelmrc) {
  write_file(dir_ / "system", "");
  setenv("SYSTEM_KELMRC", (dir_ / "system").c_str(), 1);
  fs::path user = PinnedHome::home / ".kelmrc";
  write_file(user, "tries = 9\n");
  EXPECT_EQ(kelmrc_file_name(), user.string());
  initialize();
  fs::remove(user);
  EXPECT_EQ(startup_options().tries, 9);
  EXPECT_EQ(kelmrc_file_name(), std::nullopt);
  EXPECT_EQ(kelmrc_user_file_name(), user.string());
}

TEST_F(InitTest, InitializeExitPaths) {
  write_file(dir_ / "bad", "tries = 7\nbogus\n");
  write_file(dir_ / "empty", "");
  const std::string bad = (dir_ / "bad").string();
  const std::string empty = (dir_ / "empty").string();

  EXPECT_EXIT(
      {
        setenv("SYSTEM_KELMRC", bad.c_str(), 1);
        initialize();
        std::exit(0);
      },
      testing::ExitedWithCode(2),
      "Parsing system kelmrc file \\(env SYSTEM_KELMRC\\) failed.  Please check\n'" + bad +
          "',\nor specify a different file using --config.\n$");
  EXPECT_EXIT(
      {
        setenv("SYSTEM_KELMRC", empty.c_str(), 1);
        setenv("KELMRC", (dir_ / "none").c_str(), 1);
        initialize();
        std::exit(0);
      },
      testing::ExitedWithCode(1),
      "^kelm: KELMRC points to " + (dir_ / "none").string() + ", which doesn't exist.\n$");
  EXPECT_EXIT(
      {
        setenv("SYSTEM_KELMRC", empty.c_str(), 1);
        setenv("KELMRC", bad.c_str(), 1);
        initialize();
        std::exit(0);
      },
      testing::ExitedWithCode(2), "Syntax error in .* at line 2");
}

TEST_F(InitTest, CleanupRunsHooksThenClosesLogAndOutput) {
  static fs::path log;
  log = dir_ / "run.log";
  log_init(log.c_str(), false);
  cleanup_hooks_add([] { logputs(log_unconditional, "hook ran\n"); });
  current_run().output_stream = std::fopen((dir_ / "out").c_str(), "w");
  ASSERT_NE(current_run().output_stream, nullptr);
  std::fputs("body", current_run().output_stream);
  exit_status_reset();
  cleanup();
  EXPECT_EQ(current_run().output_stream, nullptr);
  EXPECT_EQ(read_file(log), "hook ran\n");
  EXPECT_EQ(read_file(dir_ / "out"), "body");
  EXPECT_EQ(get_exit_status(), 0);
  log_init(nullptr, false);
}

TEST_F(InitTest, CleanupRecordsFailedOutputClose) {
  EXPECT_EXIT(
      {
        current_run().output_stream = std::fopen("/dev/full", "w");
        if (!current_run().output_stream)
          std::exit(5);
        std::fputs("lost", current_run().output_stream);
        exit_status_reset();
        cleanup();
        std::exit(get_exit_status() == get_status_for_err(RC_CLOSE_FAILED) ? 0 : 6);
      },
      testing::ExitedWithCode(0), "");
}

// The run reads the settings through a const view of the one record that
// start-up fills; what a retrieval wants different is its own mode.
TEST(SettingsRecordTest, ReadOnlyViewOfTheStartupRecord)
{
  static_assert(std::is_const_v<std::remove_reference_t<decltype(opt)>>);
  EXPECT_EQ(&opt, &startup_options());
  startup_options().timestamping = true;
  startup_options().spider = false;
  const retrieval_mode mode = settings_retrieval_mode();
  EXPECT_TRUE(mode.timestamping);
  EXPECT_FALSE(mode.spider);
  startup_options().timestamping = false;
}

} // namespace
