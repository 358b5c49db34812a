#include "ftp-basic.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connect.h"
#include "ftp-opie.h"
#include "init.h"
#include "log.h"
#include "body.h"
#include "../tools/net_test_support.h"

using namespace net_test;

namespace {

// A scripted control peer on loopback TCP: sends the greeting, then answers
// each command line it receives with the next reply. A reply "" closes the
// connection instead; after the last reply it holds the connection until the
// client closes. The command lines received are recorded.
class ftp_peer {
public:
  // Connecting before accepting works on one thread because the kernel completes the connection
  // while it waits in the listen queue. An empty greeting sends nothing, which lets a test start
  // straight with its command. The thread captures this, so the object must not be copied or moved
  // while it runs.
  ftp_peer(std::string greeting, std::vector<std::string> replies)
  {
    listener l = listen_on(AF_INET);
    client_ = connect_to_ip(loopback(AF_INET), l.port, nullptr);
    int served = accept(l.fd.get(), nullptr, nullptr);
    thread_ = std::thread([this, served, greeting = std::move(greeting),
                           replies = std::move(replies)] {
      // The thread owns the accepted descriptor, so each return below closes the connection and
      // the client sees it drop.
      sock s(served);
      if (!greeting.empty() && ::write(s.get(), greeting.data(), greeting.size()) < 0)
        return;
      // Kept outside the loop, because one read may bring the start of the next command along with
      // the current one.
      std::string pending;
      for (const std::string &reply : replies) {
        std::string line;
        if (!read_line(s.get(), &pending, &line))
          return;
        commands_.push_back(line);
        if (reply.empty())
          return;
        if (::write(s.get(), reply.data(), reply.size()) < 0)
          return;
      }
      char c;
      // Discards further input until the client closes. Ending here instead would give the client
      // an end of file, and the time-out case in ReplyBounds would no longer test the time-out.
      while (::read(s.get(), &c, 1) > 0) {
      }
    });
  }
  ftp_peer(const ftp_peer &) = delete;
  ftp_peer &operator=(const ftp_peer &) = delete;
  ~ftp_peer() { finish(); }
  int fd() const { return client_; }
  // Closes the client side and waits for the peer; returns the commands.
  const std::vector<std::string> &finish()
  {
    // Closing comes before joining, since the thread may be waiting in read() for that very close.
    // The exchange leaves -1 behind, so calling this again, as the destructor does, closes nothing
    // twice.
    if (client_ >= 0)
      fd_close(std::exchange(client_, -1));
    if (thread_.joinable())
      thread_.join();
    // Joining first makes the list complete and ends the thread's writes to it. The reference is
    // valid as long as the peer exists.
    return commands_;
  }

private:
  // Returns one line without its \r\n and leaves the bytes after it in pending for the next call.
  // False means the connection ended or failed before a full line arrived.
  static bool read_line(int fd, std::string *pending, std::string *line)
  {
    for (;;) {
      std::size_t nl = pending->find("\r\n");
      if (nl != std::string::npos) {
        *line = pending->substr(0, nl);
        pending->erase(0, nl + 2);
        return true;
      }
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0)
        return false;
      pending->append(buf, static_cast<std::size_t>(n));
    }
  }

  int client_ = -1;
  std::thread thread_;
  std::vector<std::string> commands_;
};

class FtpBasic : public ::testing::Test {
protected:
  void SetUp() override
  {
    defaults();
    startup_options().readtimeout = 5;
  }
};

// ---- one table per command family ----

struct login_case {
  const char *name;
  std::string greeting;
  std::vector<std::string> replies;
  result_code rc;
  std::vector<std::string> commands;
};

TEST_F(FtpBasic, LoginTable)
{
  // A 530 after USER means refused, after PASS it means incorrect. With an s/key or OPIEKEY
  // challenge the PASS line carries the computed response in place of the password, and everything
  // after the sequence number is the seed, as in "seed1 needed". A challenge without a seed or
  // with an absurd sequence number ends the login with no PASS sent at all.
  const std::vector<login_case> cases = {
      {"plain", "220 Ready\r\n", {"331 Password\r\n", "230 In\r\n"}, RC_FTP_OK,
       {"USER u", "PASS secret"}},
      {"multi_line_greeting", "220-Hello\r\n220-More\r\n220 Ready\r\n",
       {"331 Password\r\n", "230 In\r\n"}, RC_FTP_OK, {"USER u", "PASS secret"}},
      {"continuation_without_code", "220-Hello\r\n just text\r\n220 Ready\r\n",
       {"331 Password\r\n", "230 In\r\n"}, RC_FTP_OK, {"USER u", "PASS secret"}},
      {"no_password_needed", "220 Ready\r\n", {"230 In\r\n"}, RC_FTP_OK, {"USER u"}},
      {"greeting_refused", "421 Busy\r\n", {}, RC_FTP_SERVER_ERROR, {}},
      {"user_refused", "220 Ready\r\n", {"530 No\r\n"}, RC_FTP_LOGIN_REFUSED, {"USER u"}},
      {"pass_refused", "220 Ready\r\n", {"331 Password\r\n", "530 Bad\r\n"},
       RC_FTP_LOGIN_INCORRECT, {"USER u", "PASS secret"}},
      {"dropped_after_user", "220 Ready\r\n", {""}, RC_FTP_READ_FAILED, {"USER u"}},
      {"skey_without_seed", "220 Ready\r\n", {"331 s/key x\r\n"}, RC_FTP_LOGIN_REFUSED,
       {"USER u"}},
      {"skey_absurd_sequence", "220 Ready\r\n", {"331 s/key 123456789 seed\r\n"},
       RC_FTP_LOGIN_REFUSED, {"USER u"}},
      {"skey_challenge", "220 Ready\r\n", {"331 s/key 99 ab12345\r\n", "230 In\r\n"},
       RC_FTP_OK, {"USER u", std::string("PASS ") + skey_response(99, "ab12345", "secret")}},
      {"opiekey_challenge", "220 Ready\r\n",
       {"331 OPIEKEY 0 seed1 needed\r\n", "230 In\r\n"}, RC_FTP_OK,
       {"USER u", std::string("PASS ") + skey_response(0, "seed1 needed", "secret")}},
  };
  for (const login_case &c : cases) {
    SCOPED_TRACE(c.name);
    ftp_peer peer(c.greeting, c.replies);
    EXPECT_EQ(ftp_login(peer.fd(), "u", "secret"), c.rc);
    EXPECT_EQ(peer.finish(), c.commands);
  }
}

TEST_F(FtpBasic, ReplyBounds)
{
  // A reply that never ends: the read time-out ends the wait.
  startup_options().readtimeout = 0.3;
  {
    ftp_peer peer("220-still going\r\n", {});
    std::string line;
    EXPECT_EQ(ftp_response(peer.fd(), &line), RC_FTP_READ_FAILED);
  }
  // Too many continuation lines.
  {
    std::string flood;
    for (int i = 0; i < ftp_max_reply_lines + 5; ++i)
      flood += "220-more\r\n";
    flood += "220 Done\r\n";
    ftp_peer peer(flood, {});
    std::string line;
    EXPECT_EQ(ftp_response(peer.fd(), &line), RC_FTP_READ_FAILED);
  }
  // A line past the line bound.
  {
    ftp_peer peer("220 " + std::string(fd_line_max_size + 10, 'x') + "\r\n", {});
    std::string line;
    EXPECT_EQ(ftp_response(peer.fd(), &line), RC_FTP_READ_FAILED);
  }
  // A reply line without CR.
  {
    ftp_peer peer("220 Bare\n", {});
    std::string line;
    EXPECT_EQ(ftp_response(peer.fd(), &line), RC_FTP_OK);
    EXPECT_EQ(line, "220 Bare");
  }
}

struct pasv_case {
  const char *reply;
  result_code rc;
  const char *address; // for RC_FTP_OK
  int port;
};

TEST_F(FtpBasic, PasvTable)
{
  // The last two numbers are the high and low byte of the port: 19 * 256 + 137 = 5001. Parentheses
  // are optional, but six comma-separated values up to 255 are required. A refused command (502)
  // is kept apart from an accepted one whose reply can't be read.
  const std::vector<pasv_case> cases = {
      {"227 Entering Passive Mode (1,2,3,4,19,137)\r\n", RC_FTP_OK, "1.2.3.4", 5001},
      {"227 =127,0,0,1,0,21\r\n", RC_FTP_OK, "127.0.0.1", 21},
      {"227 Entering Passive Mode (1,2,3)\r\n", RC_FTP_BAD_PASV_REPLY, nullptr, 0},
      {"227 Entering Passive Mode (1,2,3,4,256,1)\r\n", RC_FTP_BAD_PASV_REPLY, nullptr, 0},
      {"227 Entering Passive Mode (1,2,3,260,1,1)\r\n", RC_FTP_BAD_PASV_REPLY, nullptr, 0},
      {"227 Entering Passive Mode (1;2,3,4,5,6)\r\n", RC_FTP_BAD_PASV_REPLY, nullptr, 0},
      {"227 No numbers\r\n", RC_FTP_BAD_PASV_REPLY, nullptr, 0},
      {"502 Not implemented\r\n", RC_FTP_PASV_UNSUPPORTED, nullptr, 0},
  };
  for (const pasv_case &c : cases) {
    SCOPED_TRACE(c.reply);
    ftp_peer peer("", {c.reply});
    ip_address addr;
    int port = -1;
    EXPECT_EQ(ftp_pasv(peer.fd(), &addr, &port), c.rc);
    if (c.rc == RC_FTP_OK) {
      EXPECT_STREQ(print_address(addr), c.address);
      EXPECT_EQ(port, c.port);
    }
    EXPECT_EQ(peer.finish(), std::vector<std::string>{"PASV"});
  }
}

TEST_F(FtpBasic, LpsvTable)
{
  const std::vector<pasv_case> cases = {
      {"228 Entering Long Passive Mode (4,4,1,2,3,4,2,1,2)\r\n", RC_FTP_OK, "1.2.3.4", 258},
      {"228 Entering Long Passive Mode (6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,0,80)\r\n",
       RC_FTP_OK, "::1", 80},
      {"228 Entering Long Passive Mode (6,4,1,2,3,4,2,1,2)\r\n", RC_FTP_BAD_PASV_REPLY,
       nullptr, 0},
      {"228 Entering Long Passive Mode (5,4,1,2,3,4,2,1,2)\r\n", RC_FTP_BAD_PASV_REPLY,
       nullptr, 0},
      {"228 Entering Long Passive Mode (4,4,1,2,3,999,2,1,2)\r\n", RC_FTP_BAD_PASV_REPLY,
       nullptr, 0},
      {"228 Entering Long Passive Mode (4,4,1,2,3,4,3,1,2)\r\n", RC_FTP_BAD_PASV_REPLY,
       nullptr, 0},
      {"500 What\r\n", RC_FTP_PASV_UNSUPPORTED, nullptr, 0},
  };
  for (const pasv_case &c : cases) {
    SCOPED_TRACE(c.reply);
    ftp_peer peer("", {c.reply});
    ip_address addr;
    int port = -1;
    EXPECT_EQ(ftp_lpsv(peer.fd(), &addr, &port), c.rc);
    if (c.rc == RC_FTP_OK) {
      EXPECT_STREQ(print_address(addr), c.address);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST_F(FtpBasic, EpsvTable)
{
  // The delimiter may be another character than "|", but not a blank. It must occur three times
  // before the port and once after it, followed by the closing parenthesis. 70000 exceeds the
  // highest port, 65535.
  const std::vector<pasv_case> cases = {
      {"229 Entering Extended Passive Mode (|||6446|)\r\n", RC_FTP_OK, nullptr, 6446},
      {"229 Entering Extended Passive Mode (!!!6446!)\r\n", RC_FTP_OK, nullptr, 6446},
      {"229 Entering Extended Passive Mode (||6446|)\r\n", RC_FTP_BAD_PASV_REPLY, nullptr, 0},
      {"229 Entering Extended Passive Mode (|||70000|)\r\n", RC_FTP_BAD_PASV_REPLY, nullptr,
       0},
      {"229 Entering Extended Passive Mode (   6446 )\r\n", RC_FTP_BAD_PASV_REPLY, nullptr, 0},
      {"229 Entering Extended Passive Mode (|||6446|\r\n", RC_FTP_BAD_PASV_REPLY, nullptr, 0},
      {"229 (\r\n", RC_FTP_BAD_PASV_REPLY, nullptr, 0},
      {"500 No\r\n", RC_FTP_PASV_UNSUPPORTED, nullptr, 0},
  };
  // The control connection is IPv4 in both rounds; the address passed in decides between "EPSV 1"
  // and "EPSV 2".
  for (int family : {AF_INET, AF_INET6}) {
    for (const pasv_case &c : cases) {
      SCOPED_TRACE(c.reply);
      ftp_peer peer("", {c.reply});
      int port = -1;
      EXPECT_EQ(ftp_epsv(peer.fd(), loopback(family), &port), c.rc);
      if (c.rc == RC_FTP_OK) {
        EXPECT_EQ(port, c.port);
      }
      EXPECT_EQ(peer.finish(),
                std::vector<std::string>{family == AF_INET ? "EPSV 1" : "EPSV 2"});
    }
  }
}

TEST_F(FtpBasic, ActiveModeAnnouncesItsListener)
{
  using announce = result_code (*)(int, int *);
  struct active_case {
    const char *name;
    announce fn;
    const char *reply;
    result_code rc;
  };
  const std::vector<active_case> cases = {
      {"PORT", ftp_port, "200 OK\r\n", RC_FTP_OK},
      {"PORT", ftp_port, "500 No\r\n", RC_FTP_PORT_FAILED},
      {"EPRT", ftp_eprt, "200 OK\r\n", RC_FTP_OK},
      {"EPRT", ftp_eprt, "522 Family\r\n", RC_FTP_PORT_FAILED},
      {"LPRT", ftp_lprt, "200 OK\r\n", RC_FTP_OK},
  };
  for (const active_case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.reply);
    ftp_peer peer("", {c.reply});
    // Neither a valid descriptor nor the -1 expected after a failure, so the function has to set
    // it in both cases.
    int local = -2;
    EXPECT_EQ(c.fn(peer.fd(), &local), c.rc);
    int port = 0;
    if (c.rc == RC_FTP_OK) {
      ASSERT_GE(local, 0);
      ip_address ip;
      ASSERT_TRUE(socket_ip_address(local, &ip, endpoint_local));
      sockaddr_in sin{};
      socklen_t len = sizeof sin;
      // The system picks the port, so it is read back from the listening socket and compared with
      // the announced one. Port 5001 would have to appear as 19,137 in PORT and LPRT.
      getsockname(local, reinterpret_cast<sockaddr *>(&sin), &len);
      port = ntohs(sin.sin_port);
      fd_close(local);
    } else {
      EXPECT_EQ(local, -1);
    }
    const std::vector<std::string> &seen = peer.finish();
    // Guards the access to seen[0] below.
    ASSERT_EQ(seen.size(), 1u);
    if (c.rc != RC_FTP_OK)
      continue;
    std::string expected;
    if (std::string(c.name) == "PORT")
      expected = "PORT 127,0,0,1," + std::to_string(port >> 8) + "," +
                 std::to_string(port & 255);
    else if (std::string(c.name) == "EPRT")
      expected = "EPRT |1|127.0.0.1|" + std::to_string(port) + "|";
    else
      expected = "LPRT 4,4,127,0,0,1,2," + std::to_string(port >> 8) + "," +
                 std::to_string(port & 255);
    EXPECT_EQ(seen[0], expected);
  }
}

// Commands whose only interpretation is the reply class.
TEST_F(FtpBasic, ReplyClassTable)
{
  using call = std::function<result_code(int)>;
  struct class_case {
    const char *command;
    call fn;
    const char *reply;
    result_code rc;
  };
  const call type = [](int fd) { return ftp_type(fd, 'I'); };
  const call cwd = [](int fd) { return ftp_cwd(fd, "/pub"); };
  const call rest = [](int fd) { return ftp_rest(fd, 1234567890123LL); };
  const call retr = [](int fd) { return ftp_retr(fd, "a b"); };
  // A 550 means the file or directory is missing, while 421 and 425 count as a failed read, so
  // callers can tell the two apart. Both 125 and 150 start a transfer. The REST offset is larger
  // than 32 bits can hold and must arrive undamaged, and the blank in "a b" is sent as it is.
  const std::vector<class_case> cases = {
      {"TYPE I", type, "200 OK\r\n", RC_FTP_OK},
      {"TYPE I", type, "504 No\r\n", RC_FTP_TYPE_FAILED},
      {"CWD /pub", cwd, "250 OK\r\n", RC_FTP_OK},
      {"CWD /pub", cwd, "550 No\r\n", RC_FTP_NO_SUCH_FILE},
      {"CWD /pub", cwd, "421 Bye\r\n", RC_FTP_READ_FAILED},
      {"REST 1234567890123", rest, "350 OK\r\n", RC_FTP_OK},
      {"REST 1234567890123", rest, "502 No\r\n", RC_FTP_REST_FAILED},
      {"RETR a b", retr, "150 Here\r\n", RC_FTP_OK},
      {"RETR a b", retr, "125 Here\r\n", RC_FTP_OK},
      {"RETR a b", retr, "550 No\r\n", RC_FTP_NO_SUCH_FILE},
      {"RETR a b", retr, "425 Cannot\r\n", RC_FTP_READ_FAILED},
      {"RETR a b", retr, "", RC_FTP_READ_FAILED},
  };
  for (const class_case &c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.reply);
    ftp_peer peer("", {c.reply});
    EXPECT_EQ(c.fn(peer.fd()), c.rc);
    EXPECT_EQ(peer.finish(), std::vector<std::string>{c.command});
  }
}

TEST_F(FtpBasic, ListTable)
{
  struct list_case {
    bool avoid_a, avoid;
    std::vector<std::string> replies;
    result_code rc;
    bool list_a_used;
    std::vector<std::string> commands;
  };
  // "LIST -a" is tried first and plain "LIST" follows if it fails. The first flag skips the -a
  // attempt; the second suppresses the fallback, so its row ends after one command with that
  // command's error. When both attempts fail, the second reply sets the result: 550 then 450 gives
  // RC_FTP_READ_FAILED.
  const std::vector<list_case> cases = {
      {false, false, {"150 Here\r\n"}, RC_FTP_OK, true, {"LIST -a"}},
      {false, false, {"500 No -a\r\n", "150 Here\r\n"}, RC_FTP_OK, false, {"LIST -a", "LIST"}},
      {true, false, {"150 Here\r\n"}, RC_FTP_OK, false, {"LIST"}},
      {false, true, {"550 No\r\n"}, RC_FTP_NO_SUCH_FILE, false, {"LIST -a"}},
      {false, false, {"550 No\r\n", "450 Busy\r\n"}, RC_FTP_READ_FAILED, false,
       {"LIST -a", "LIST"}},
  };
  for (const list_case &c : cases) {
    ftp_peer peer("", c.replies);
    // Starts as the opposite of the expected value, so a function that leaves it alone fails the
    // test.
    bool used = !c.list_a_used;
    EXPECT_EQ(ftp_list(peer.fd(), nullptr, c.avoid_a, c.avoid, &used), c.rc);
    EXPECT_EQ(used, c.list_a_used);
    EXPECT_EQ(peer.finish(), c.commands);
  }
}

TEST_F(FtpBasic, SystTable)
{
  struct syst_case {
    const char *reply;
    stype type;
    ustype flavour;
  };
  // Names are matched without regard to case. A flavour other than unix_other needs one of the two
  // known UNIX texts, so "Type: L7" is plain UNIX. A bare "215" must parse as well.
  const std::vector<syst_case> cases = {
      {"215 UNIX Type: L8", sys_unix, unix_type_l8},
      {"215 unix type: l8 Version", sys_unix, unix_type_l8},
      {"215 UNIX MultiNet Unix Emulation V5.3(93)", sys_unix, unix_multinet},
      {"215 UNIX Type: L7", sys_unix, unix_other},
      {"215 Windows_NT", sys_winnt, unix_other},
      {"215 WINDOWS2000 5.0", sys_winnt, unix_other},
      {"215 VMS V7.3", sys_vms, unix_other},
      {"215 MACOS Peter's Server", sys_macos, unix_other},
      {"215 OS/400 is the remote operating system.", sys_os400, unix_other},
      {"215 Plan9", sys_other, unix_other},
      {"215", sys_other, unix_other},
  };
  for (const syst_case &c : cases) {
    SCOPED_TRACE(c.reply);
    // Preset to the values of the first row, so the other rows show that old contents are
    // overwritten.
    stype t = sys_unix;
    ustype u = unix_type_l8;
    ftp_parse_syst(c.reply, &t, &u);
    EXPECT_EQ(t, c.type);
    EXPECT_EQ(u, c.flavour);
  }
  ftp_peer peer("", {"500 Unknown\r\n"});
  stype t;
  ustype u;
  EXPECT_EQ(ftp_syst(peer.fd(), &t, &u), RC_FTP_SERVER_ERROR);
}

TEST_F(FtpBasic, PwdTable)
{
  struct pwd_case {
    const char *reply;
    result_code rc;
    const char *dir;
  };
  // The directory is the text between quotes, whether single or doubled. Without a closing quote
  // it runs to the end of the line, excluding \r\n. On failure the caller's string stays as it
  // was, which the "old" rows check.
  const std::vector<pwd_case> cases = {
      {"257 \"/home/u\" is the current directory\r\n", RC_FTP_OK, "/home/u"},
      {"257 \"DISK$USER:[ANON]\" is current directory.\r\n", RC_FTP_OK, "DISK$USER:[ANON]"},
      {"257 \"\"/QSYS.LIB\"\" is current library\r\n", RC_FTP_OK, "/QSYS.LIB"},
      {"257 \"/unterminated\r\n", RC_FTP_OK, "/unterminated"},
      {"257 no quotes\r\n", RC_FTP_SERVER_ERROR, "old"},
      {"550 No\r\n", RC_FTP_SERVER_ERROR, "old"},
  };
  for (const pwd_case &c : cases) {
    SCOPED_TRACE(c.reply);
    ftp_peer peer("", {c.reply});
    std::string dir = "old";
    EXPECT_EQ(ftp_pwd(peer.fd(), &dir), c.rc);
    EXPECT_EQ(dir, c.dir);
  }
}

TEST_F(FtpBasic, SizeTable)
{
  struct size_case {
    const char *reply;
    result_code rc;
    wgint size;
  };
  // Zero with RC_FTP_OK means the size is unknown: a 550 and a number too large to hold both end
  // that way, and just a lost connection is an error. 5368709120 is 5 * 2^30, beyond 32 bits.
  const std::vector<size_case> cases = {
      {"213 1234\r\n", RC_FTP_OK, 1234},
      {"213 5368709120\r\n", RC_FTP_OK, 5368709120LL},
      {"213 99999999999999999999999\r\n", RC_FTP_OK, 0},
      {"550 No such file\r\n", RC_FTP_OK, 0},
      {"", RC_FTP_READ_FAILED, 0},
  };
  for (const size_case &c : cases) {
    SCOPED_TRACE(c.reply);
    ftp_peer peer("", {c.reply});
    wgint size = -1;
    EXPECT_EQ(ftp_size(peer.fd(), "f", &size), c.rc);
    EXPECT_EQ(size, c.size);
  }
}

TEST_F(FtpBasic, RequestReplacesLineBreaksAndMasksPass)
{
  EXPECT_EQ(ftp_request("RETR", "a\r\nDELE b"), "RETR a  DELE b\r\n");
  EXPECT_EQ(ftp_request("PWD", nullptr), "PWD\r\n");
  log_capture log;
  startup_options().serverresponse = true;
  EXPECT_EQ(ftp_request("PASS", "hunter2"), "PASS hunter2\r\n");
  std::string shown = log.text();
  EXPECT_NE(shown.find("--> PASS Nalkfb Kefsv!"), std::string::npos);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);
  startup_options().serverresponse = false;
  startup_options().debug = true;
  log.clear();
  (void)ftp_request("PASS", "hunter2");
  EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
  startup_options().debug = false;
}

TEST_F(FtpBasic, ProcessTypeAndExpectedBytes)
{
  EXPECT_EQ(ftp_process_type(std::string("type=a")), 'A');
  EXPECT_EQ(ftp_process_type(std::string("TYPE=i")), 'I');
  EXPECT_EQ(ftp_process_type(std::string("type=")), 'I');
  EXPECT_EQ(ftp_process_type(std::nullopt), 'I');
  // A name list is text, never "TYPE D".
  EXPECT_EQ(ftp_process_type(std::string("type=d")), 'A');
  EXPECT_TRUE(ftp_name_list_p(std::string("type=D")));
  EXPECT_FALSE(ftp_name_list_p(std::string("type=a")));
  EXPECT_FALSE(ftp_name_list_p(std::nullopt));
  EXPECT_EQ(ftp_expected_bytes("150 Opening BINARY connection for f (1234 bytes)."), 1234);
  EXPECT_EQ(ftp_expected_bytes("150 (x) then (77 Bytes)"), 77);
  EXPECT_EQ(ftp_expected_bytes("150 (12 files) (9 bytes)"), 9);
  EXPECT_EQ(ftp_expected_bytes("150 Opening"), 0);
  EXPECT_EQ(ftp_expected_bytes("150 (99999999999999999999999 bytes)"), 0);
}

} // namespace
