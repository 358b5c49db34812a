// The recorded command line, the option table and the time formatter of the
// entry module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "http-header.h"
#include "init.h"
#include "kelm.h"
#include "log.h"
#include "main.h"
#include "worker-connections.h"

#include "../tools/net_test_support.h"

namespace {

// The argument vector of "kelm" followed by args (which it points into, so
// args must outlive it); args gets the program name in front.
std::vector<char *> argv_of(std::vector<std::string> &args)
{
  // The program name goes in before any pointer is taken, because inserting moves the strings and
  // would leave earlier data() pointers dangling. It also makes args.size() the argc that callers
  // pass on.
  args.insert(args.begin(), "kelm");
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  // The closing null matches the argv convention of main and isn't counted in argc: for {"-q"} the
  // vector holds three entries while args.size() is 2.
  argv.push_back(nullptr);
  return argv;
}

// Taking args by value gives argv_of a private copy to prepend to, and that copy outlives the call
// that reads through the pointers.
std::string argstring(std::vector<std::string> args)
{
  // This has to run before args.size() is read below, since it adds the program name to args.
  std::vector<char *> argv = argv_of(args);
  return build_program_argstring(static_cast<int>(args.size()), argv.data());
}

// The expected text is the whole recorded line: each argument in double quotes followed by one
// space, without the program name. No arguments therefore give an empty string.
struct argstring_case {
  const char *name;
  std::vector<std::string> args;
  const char *expected;
};

const argstring_case argstring_cases[] = {
    {"empty", {}, ""},
    {"plain", {"-q", "http://h/a b"}, R"("-q" "http://h/a b" )"},
    {"password_joined", {"--password=s3cret"}, R"("--password=*****" )"},
    {"password_next_argument", {"--password", "s3cret", "http://h/"},
     R"("--password" "*****" "http://h/" )"},
    {"http_password", {"--http-password=s"}, R"("--http-password=*****" )"},
    {"http_passwd", {"--http-passwd", "s"}, R"("--http-passwd" "*****" )"},
    {"ftp_password", {"--ftp-password=s"}, R"("--ftp-password=*****" )"},
    {"proxy_password", {"--proxy-password", "s"}, R"("--proxy-password" "*****" )"},
    {"proxy_passwd", {"--proxy-passwd=s"}, R"("--proxy-passwd=*****" )"},
    {"password_abbreviated", {"--passw=s"}, R"("--passw=*****" )"},
    {"ambiguous_abbreviation_of_passwords", {"--http-pass", "s"}, R"("--http-pass" "*****" )"},
    {"empty_password", {"--password="}, R"("--password=*****" )"},
    {"user_is_not_secret", {"--user=bob", "--http-user", "al"},
     R"("--user=bob" "--http-user" "al" )"},
    {"execute_password", {"-e", "password = s"}, R"("-e" "password = *****" )"},
    {"execute_joined_short", {"-ehttp_passwd=s"}, R"("-ehttp_passwd=*****" )"},
    {"execute_long", {"--execute=Proxy-Password=s"}, R"("--execute=Proxy-Password=*****" )"},
    {"execute_in_short_cluster", {"-qe", "passwd=s"}, R"("-qe" "passwd=*****" )"},
    {"execute_other_setting", {"-e", "tries=3"}, R"("-e" "tries=3" )"},
    {"execute_spelling_with_hyphen", {"-e", " http-passwd = s "}, R"("-e" " http-passwd = *****" )"},
    {"execute_empty_password", {"-e", "password="}, R"("-e" "password=*****" )"},
    {"execute_unknown_command_kept", {"-e", "frob=1"}, R"("-e" "frob=1" )"},
    {"execute_header", {"-e", "header = Authorization: Basic eDp5"},
     R"("-e" "header = Authorization: *****" )"},
    {"execute_proxy_url", {"-e", "https_proxy=http://u:pw@p:3128/"},
     R"("-e" "https_proxy=http://u:*****@p:3128/" )"},
    {"url_user_info", {"http://u:pw@h/x"}, R"("http://u:*****@h/x" )"},
    {"url_password_with_colon", {"ftp://u:a:b@h/"}, R"("ftp://u:*****@h/" )"},
    {"url_user_only", {"ftp://u@h/"}, R"("ftp://u@h/" )"},
    {"url_at_in_path", {"http://h/a:b@c"}, R"("http://h/a:b@c" )"},
    {"url_shorthand", {"u:pw@h/x"}, R"("u:*****@h/x" )"},
    {"url_last_at_ends_user_info", {"http://u:p@x@h/"}, R"("http://u:*****@h/" )"},
    {"header_authorization", {"--header=Authorization: Bearer t"},
     R"("--header=Authorization: *****" )"},
    {"header_cookie_next_argument", {"--header", "cookie: a=b"}, R"("--header" "cookie: *****" )"},
    {"header_proxy_authorization", {"--header=Proxy-Authorization : x"},
     R"("--header=Proxy-Authorization : *****" )"},
    {"header_other", {"--header=Accept: text/html"}, R"("--header=Accept: text/html" )"},
    {"option_value_url", {"--referer=http://u:p@h/"}, R"("--referer=http://u:*****@h/" )"},
    {"file_name_value_not_an_option", {"-O", "--password=x"}, R"("-O" "--password=x" )"},
    {"no_letters_take_rest_of_word", {"-nv", "--password", "s"},
     R"("-nv" "--password" "*****" )"},
    {"body_data_joined", {"--body-data={\"token\":1}"}, R"("--body-data=*****" )"},
    {"post_data_next_argument", {"--post-data", "user=a&pass=b"}, R"("--post-data" "*****" )"},
    {"execute_post_data", {"-e", "post_data = pass=b"}, R"("-e" "post_data = *****" )"},
    {"header_set_cookie", {"--header=Set-Cookie: a=b"}, R"("--header=Set-Cookie: *****" )"},
    {"execute_proxy_without_scheme", {"-e", "http_proxy=u:pw@p:3128"},
     R"("-e" "http_proxy=u:*****@p:3128" )"},
    {"after_double_dash_only_urls", {"--", "--password", "http://u:p@h/"},
     R"("--" "--password" "http://u:*****@h/" )"},
};

class ArgstringTest : public testing::TestWithParam<argstring_case> {};

TEST_P(ArgstringTest, Masks)
{
  EXPECT_EQ(argstring(GetParam().args), GetParam().expected);
}

// The row's name becomes part of the test name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ArgstringTest, testing::ValuesIn(argstring_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The arguments themselves keep their length and lose only the secret.
TEST(HideSecretArguments, OverwritesInPlace)
{
  // The expected words in hidden leave out the program name, just as args does.
  struct hide_case {
    std::vector<std::string> args, hidden;
  };
  // Unlike the recorded line, the in-place form writes one asterisk per character: "s3cret"
  // becomes six, "a=b" three. The row with "*x*" checks that a secret which already contains
  // asterisks is still overwritten in full.
  const hide_case cases[] = {
      {{"--password=s3cret", "http://h/"}, {"--password=******", "http://h/"}},
      {{"--password", "s3cret"}, {"--password", "******"}},
      {{"-e", "http_passwd = pw"}, {"-e", "http_passwd = **"}},
      {{"http://u:pw@h/x"}, {"http://u:**@h/x"}},
      {{"--header=Cookie: a=b", "--header=Accept: */*"}, {"--header=Cookie: ***", "--header=Accept: */*"}},
      {{"--password=*x*"}, {"--password=***"}},
      {{"--user=bob", "-O", "--password=x"}, {"--user=bob", "-O", "--password=x"}},
  };
  for (const hide_case &c : cases) {
    // The table row is const and the function writes through argv, so each case works on its own
    // copy.
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "kelm");
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    hide_secret_arguments(static_cast<int>(args.size()), argv.data());
    // The range skips the program name in front and the null at the end, since building a
    // std::string from a null pointer is undefined. Each word is read back up to its terminator,
    // so a change of length would show up too.
    std::vector<std::string> got(argv.begin() + 1, argv.end() - 1);
    EXPECT_EQ(got, c.hidden) << c.args.front();
  }
}

// Each secret, given as an option, stays out of both places a command line
// or a setting is echoed: the recorded command line and the debug trace of
// the settings.
TEST(Echoes, MaskEverySecret)
{
  struct echo_case {
    const char *option;  // as written on the command line
    const char *command; // the setting it sets
    const char *value;
    const char *secret; // what must not be echoed
  };
  const echo_case cases[] = {
      {"--password", "password", "Pass-Secret", "Pass-Secret"},
      {"--header", "header", "Authorization: Bearer Auth-Secret", "Auth-Secret"},
      {"--header", "header", "Cookie: sid=Cookie-Secret", "Cookie-Secret"},
      {"--body-data", "bodydata", "token=Body-Secret", "Body-Secret"},
      {"--post-data", "postdata", "pass=Post-Secret", "Post-Secret"},
  };
  char dir[] = "/tmp/kelm_main_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/trace";
  for (const echo_case &c : cases) {
    SCOPED_TRACE(c.secret);
    const std::string joined = std::string(c.option) + "=" + c.value;
    for (const std::string &line : {argstring({joined}), argstring({c.option, c.value})}) {
      EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
      EXPECT_NE(line.find(secret_mask), std::string::npos) << line;
    }
    log_init(log.c_str(), false);
    startup_options().debug = true;
    setoptval(c.command, c.value, c.option + 2);
    startup_options().debug = false;
    logflush();
    std::ifstream in(log);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(trace.find("Setting "), std::string::npos) << trace;
    EXPECT_EQ(trace.find(c.secret), std::string::npos) << trace;
  }
  log_init(nullptr, false);
  std::filesystem::remove_all(dir);
}

TEST(OptionTable, EveryRowNamesAKnownCommand)
{
  std::set<std::string> names;
  for (const cmdline_option &row : option_table()) {
    EXPECT_TRUE(names.insert(row.long_name).second) << row.long_name;
    if (row.kind != opt_kind_value && row.kind != opt_kind_boolean)
      continue;
    std::string command = row.command ? row.command : "";
    if (!row.command)
      for (const char *p = row.long_name; *p; ++p)
        if (*p != '-')
          command += *p;
    EXPECT_GE(command_by_name(command), 0) << row.long_name << " -> " << command;
    EXPECT_EQ(row.argtype, row.kind == opt_kind_value ? opt_arg_required : opt_arg_optional)
        << row.long_name;
  }
  EXPECT_EQ(names.size(), 157u);
}

TEST(OptionTable, ShortLettersAreUniqueExceptE)
{
  // A multiset keeps repeated letters so they can be counted; rows with a zero short_name have no
  // letter and are left out.
  std::multiset<char> letters;
  for (const cmdline_option &row : option_table())
    if (row.short_name)
      letters.insert(row.short_name);
  for (char c : letters)
    EXPECT_EQ(letters.count(c), c == 'E' ? 2u : 1u) << c;
}

struct human_time_case {
  double seconds;
  const char *expected;
};

TEST(SecsToHumanTime, Forms)
{
  // Values are rounded before they are split into units, so 59.5 becomes 60 and prints "1m 0s",
  // and 86399.6 carries all the way to "1d 0h 0m 0s". Once a larger unit appears, the smaller ones
  // are printed even when zero. For 200000: two days leave 27200, seven hours leave 2000, and 33
  // minutes leave 20 seconds.
  const human_time_case cases[] = {
      {0.0001, "0s"},          {0.5, "0.5s"},         {12.3, "12s"},
      {59.4, "59s"},           {59.5, "1m 0s"},       {61, "1m 1s"},
      {3599.4, "59m 59s"},     {3600, "1h 0m 0s"},    {3661, "1h 1m 1s"},
      {86399.6, "1d 0h 0m 0s"}, {90061, "1d 1h 1m 1s"}, {200000, "2d 7h 33m 20s"},
  };
  for (const human_time_case &c : cases)
    EXPECT_STREQ(secs_to_human_time(c.seconds), c.expected) << c.seconds;
}

} // namespace

namespace {

struct wrap_case {
  const char *prefix;
  const char *text;
  int line_length;
  const char *expected;
};

TEST(FormatAndPrintLine, Wraps)
{
  // Each text line is indented by four spaces and every word is followed by one. At length 20, "
  // aaaa bbbb cccc " already fills 19 columns, so "dddd" moves to the next line. The 16-letter
  // word equals the room left after the indent. A run of spaces counts as one separator, and empty
  // text prints the prefix line alone.
  const wrap_case cases[] = {
      {"Locale: ", "/usr/local/share/locale", 72, "Locale: \n    /usr/local/share/locale \n"},
      {"Compile: ", "g++ -O2 -Wall", 72, "Compile: \n    g++ -O2 -Wall \n"},
      {"L: ", "aaaa bbbb cccc dddd eeee", 20, "L: \n    aaaa bbbb cccc \n    dddd eeee \n"},
      // A word as long as the room left starts a new line, even after an
      // over-long first word.
      {"L: ", "abcdefghijklmnop x", 20, "L: \n    abcdefghijklmnop \n    x \n"},
      {"L: ", "a  b", 72, "L: \n    a b \n"},
      {"L: ", "", 72, "L: \n"},
  };
  for (const wrap_case &c : cases) {
    testing::internal::CaptureStdout();
    int rc = format_and_print_line(c.prefix, c.text, c.line_length);
    // Text still in the stdio buffer is pushed out so the capture sees it.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.text;
    EXPECT_EQ(rc, 0);
  }
}

// ---------------------------------------------- the run's kept-alive connection

// An HTTP peer that answers every request head on the connections it
// accepts with a two-byte body, keeping them open, and records how many
// connections and requests it saw and whether the client closed the first
// connection. It gives up after a bounded wait so that a client that never
// closes fails the test instead of hanging it.
class keep_alive_peer {
public:
  // The socket is listening before the thread starts and before the constructor returns, so a
  // client may connect at once; its connection queues until serve() accepts it.
  keep_alive_peer() : listener_(net_test::listen_on(AF_INET))
  {
    thread_ = std::thread([this] { serve(); });
  }
  // Destroying a std::thread that is still joinable ends the process, so the destructor joins it
  // if the test hasn't.
  ~keep_alive_peer() { wait(); }
  keep_alive_peer(const keep_alive_peer &) = delete;
  keep_alive_peer &operator=(const keep_alive_peer &) = delete;

  [[nodiscard]] int port() const { return listener_.port; }
  // Waits for the client to close the first connection (or the bound).
  void wait()
  {
    // The check makes a second call harmless, as when the destructor follows an explicit wait().
    if (thread_.joinable())
      thread_.join();
  }
  // The server thread writes these without a lock, so read them only after wait() has joined it.
  int connections = 0;
  int requests = 0;
  bool first_closed = false;

private:
  static constexpr int wait_bound_ms = 20000;
  static constexpr int poll_step_ms = 50;

  // A request head ends at the blank line. One read may bring half a head or several, so each
  // complete head is cut off and answered while any remainder stays in buf for the next read.
  void answer(int fd, std::string &buf)
  {
    for (std::size_t end; (end = buf.find("\r\n\r\n")) != std::string::npos;) {
      buf.erase(0, end + 4);
      ++requests;
      // The reply is sent without the literal's terminating zero, hence the minus one; an extra
      // byte would corrupt the next response on the connection.
      static constexpr char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)!write(fd, reply, sizeof reply - 1);
    }
  }

  void serve()
  {
    std::vector<net_test::sock> conns;
    std::vector<std::string> bufs;
    // Each pass adds a full step even if poll returns early, so there are at most 20000 / 50 = 400
    // passes and the loop lasts no longer than about 20 seconds.
    for (int waited = 0; waited < wait_bound_ms && !first_closed; waited += poll_step_ms) {
      // The poll set is rebuilt on each pass with the listener at index 0, so entry k belongs to
      // conns[k - 1] and bufs[k - 1].
      std::vector<pollfd> fds{{listener_.fd.get(), POLLIN, 0}};
      for (const net_test::sock &c : conns)
        fds.push_back({c.get(), POLLIN, 0});
      if (poll(fds.data(), fds.size(), poll_step_ms) <= 0)
        continue;
      if (fds[0].revents & POLLIN) {
        conns.emplace_back(accept(listener_.fd.get(), nullptr, nullptr));
        bufs.emplace_back();
        ++connections;
      }
      // The bound is fds.size(), not conns.size(): a connection accepted just above has no poll
      // entry until the next pass.
      for (std::size_t k = 1; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP)))
          continue;
        char tmp[4096];
        ssize_t n = read(fds[k].fd, tmp, sizeof tmp);
        // Zero is the client's close and a negative count an error; either one on entry 1, the
        // first accepted connection, ends the outer loop.
        if (n <= 0) {
          first_closed = first_closed || k == 1;
          continue;
        }
        bufs[k - 1].append(tmp, static_cast<std::size_t>(n));
        answer(fds[k].fd, bufs[k - 1]);
      }
    }
  }

  net_test::listener listener_;
  std::thread thread_;
};

// Whether the peer of fd closed it, waiting a bounded time for the end.
bool peer_closed(int fd)
{
  pollfd p{fd, POLLIN, 0};
  // A timeout or a poll failure counts as not closed, so a forgotten connection fails the test
  // after ten seconds instead of blocking it.
  if (poll(&p, 1, 10000) != 1)
    return false;
  char c;
  // Only a read of zero bytes is an orderly close; a byte of data or an error gives false.
  return read(fd, &c, 1) == 0;
}

// The program runs inside the test process, so state it leaves behind can be inspected afterwards.
// The argument strings live only until this returns.
int run_kelm(std::vector<std::string> args)
{
  std::vector<char *> argv = argv_of(args);
  return kelm_main(static_cast<int>(args.size()), argv.data());
}

// Both URLs of a run share one kept-alive connection; the end of the run
// closes it, and a run starting with a connection that an earlier run in
// the process left registered closes that one rather than losing it when
// the run record is reset.
TEST(RunRecord, KeptAliveConnectionIsClosedAtTheEndOfTheRunAndBeforeTheNext)
{
  net_test::temp_dir dir;
  const char *saved_home = std::getenv("HOME");
  const std::string home = saved_home ? saved_home : "";
  setenv("HOME", dir.path().c_str(), 1);

  net_test::listener stale_listener = net_test::listen_on(AF_INET);
  ASSERT_GE(stale_listener.fd.get(), 0);
  int stale = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(stale_listener.port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(connect(stale, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  net_test::sock stale_peer(accept(stale_listener.fd.get(), nullptr, nullptr));
  ASSERT_GE(stale_peer.get(), 0);
  register_persistent("127.0.0.1", stale_listener.port, stale, false);

  keep_alive_peer peer;
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  const int status = run_kelm({"--no-config", "--no-proxy", "-o", dir.file("log"), "-P",
                               dir.path().string(), base + "/a", base + "/b"});
  peer.wait();
  if (saved_home)
    setenv("HOME", home.c_str(), 1);
  else
    unsetenv("HOME");

  EXPECT_EQ(status, 0) << net_test::read_file(dir.file("log"));
  EXPECT_TRUE(peer_closed(stale_peer.get())) << "the connection left registered was not closed";
  EXPECT_EQ(peer.connections, 1);
  EXPECT_EQ(peer.requests, 2);
  EXPECT_TRUE(peer.first_closed) << "the run ended with its connection open";
  EXPECT_FALSE(current_connections().pconn_active);
  EXPECT_EQ(net_test::read_file(dir.file("a")), "ok");
  EXPECT_EQ(net_test::read_file(dir.file("b")), "ok");
}

} // namespace
