// FTP control commands and the interpretation of their replies.

#include "ftp-basic.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "body.h"
#include "connect.h"
#include "ftp-opie.h"
#include "init.h"
#include "log.h"
#include "netrc.h"
#include "report.h"
#include "url.h"
#include "utils.h"

namespace {

// What -S shows instead of a PASS argument.
constexpr const char masked_pass_line[] = "PASS Nalkfb Kefsv!";

// Comparing sizes first makes the prefix test run on two views of equal length, so a text shorter
// than prefix gives false.
bool starts_with_nocase(std::string_view s, std::string_view prefix)
{
  return s.size() >= prefix.size() && ascii::equal_nocase(s.substr(0, prefix.size()), prefix);
}

// The reply class: the first character of the reply line.
char reply_class(const std::string &line)
{
  return line.empty() ? '\0' : line[0];
}

// Accepts only three digits followed by a space: "230 Done" ends a reply, while "230-Welcome" and
// a bare "230" do not. A line accepted here therefore has at least four characters, which ftp_size
// relies on when it skips the code without a length check.
bool complete_reply_line_p(std::string_view line)
{
  return line.size() >= 4 && ascii::is_digit(line[0]) && ascii::is_digit(line[1]) &&
         ascii::is_digit(line[2]) && line[3] == ' ';
}

[[nodiscard]] result_code send_line(int csock, const std::string &line)
{
  if (fd_write(csock, line.data(), static_cast<int>(line.size()), -1) < 0)
    return RC_NET_WRITE_FAILED;
  return RC_FTP_OK;
}

// Sends command (and argument) and reads the reply into *reply.
[[nodiscard]] result_code command_reply(int csock, std::string_view command,
                                        const char *argument, std::string *reply)
{
  result_code rc = send_line(csock, ftp_request(command, argument));
  if (rc != RC_FTP_OK)
    return rc;
  // Each command is followed by reading exactly one whole reply, which keeps commands and replies
  // in step on the control connection.
  return ftp_response(csock, reply);
}

// For the commands judged by the reply class alone: RC_FTP_OK for the
// expected class, on_5xx for a permanent refusal, on_other otherwise.
[[nodiscard]] result_code reply_class_result(int csock, std::string_view command,
                                             const char *argument, char expected,
                                             result_code on_5xx, result_code on_other)
{
  std::string reply;
  result_code rc = command_reply(csock, command, argument, &reply);
  if (rc != RC_FTP_OK)
    return rc;
  // The expected class is tested first, so on_5xx and on_other are returned only for a reply that
  // was read correctly but is not the wanted one. Connection failures have already returned their
  // own code.
  if (reply_class(reply) == expected)
    return RC_FTP_OK;
  return reply_class(reply) == '5' ? on_5xx : on_other;
}

// A decimal number of at most max_value at *p, advancing p; nullopt when
// there is no digit or the value is too large.
std::optional<unsigned> bounded_number(const char *&p, const char *end, unsigned max_value)
{
  if (p == end || !ascii::is_digit(*p))
    return std::nullopt;
  unsigned value = 0;
  while (p != end && ascii::is_digit(*p)) {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    // The limit is checked after every digit, so value stops growing as soon as it passes
    // max_value instead of wrapping on a long run of digits. With a limit of 255, "256" goes 2,
    // 25, 256 and fails there, with p still on the last digit.
    if (value > max_value)
      return std::nullopt;
    ++p;
  }
  return value;
}

// Skips to the first digit at or after the fifth character of the reply.
const char *first_digit_after_code(const std::string &reply)
{
  // The first four characters are the reply code and its separator, whose digits must not be taken
  // for the address. In "227 Entering Passive Mode (10,0,0,5,19,137)" the search stops at the 1 of
  // 10, so the parenthesis is not required. A reply without further digits yields its end, which
  // bounded_number then rejects.
  const char *p = reply.c_str() + (reply.size() > 4 ? 4 : reply.size());
  const char *end = reply.c_str() + reply.size();
  while (p != end && !ascii::is_digit(*p))
    ++p;
  return p;
}

// Moves p past the comma only on success; the end of the text counts as a missing comma.
bool expect_comma(const char *&p, const char *end)
{
  if (p == end || *p != ',')
    return false;
  ++p;
  return true;
}

// Announces a listening socket with one of the active-mode commands.
using address_formatter = std::string (*)(const ip_address &ip, int port);

std::string port_argument(const ip_address &ip, int port)
{
  const unsigned char *b = ip.data.bytes;
  return aprintf("%d,%d,%d,%d,%d,%d", b[0], b[1], b[2], b[3], (port >> 8) & 0xff,
                  port & 0xff);
}

std::string lprt_argument(const ip_address &ip, int port)
{
  bool v4 = ip.family == AF_INET;
  int len = v4 ? 4 : 16;
  std::string arg = aprintf("%d,%d", v4 ? 4 : 6, len);
  for (int i = 0; i < len; ++i)
    arg += aprintf(",%d", ip.data.bytes[i]);
  arg += aprintf(",2,%d,%d", (port >> 8) & 0xff, port & 0xff);
  return arg;
}

std::string eprt_argument(const ip_address &ip, int port)
{
  return aprintf("|%d|%s|%d|", ip.family == AF_INET ? 1 : 2, print_address(ip), port);
}

// Binds a listener to the local address of the control connection, then tells the server where to
// connect. The socket must exist before the command is sent, because the command carries its port.
// The caller gets the descriptor only after a 2xx reply; every failure leaves *local_sock at -1.
[[nodiscard]] result_code announce_listener(int csock, int *local_sock, const char *command,
                                            address_formatter format, bool ipv4_only)
{
  *local_sock = -1;
  ip_address ip;
  if (!socket_ip_address(csock, &ip, endpoint_local))
    return RC_FTP_LOCAL_SOCKET_FAILED;
  // PORT has room for four address bytes only, so an IPv6 control connection is turned down before
  // a socket is opened.
  if (ipv4_only && ip.family != AF_INET)
    return RC_FTP_PORT_FAILED;
  int port = 0;
  fd_handle listener(bind_local(ip, &port));
  if (!listener)
    return RC_FTP_LOCAL_SOCKET_FAILED;
  std::string reply;
  // The string made by format is a temporary that lives until the end of this full expression, so
  // its c_str() stays valid while command_reply runs.
  result_code rc = command_reply(csock, command, format(ip, port).c_str(), &reply);
  if (rc != RC_FTP_OK)
    return rc;
  if (reply_class(reply) != '2')
    return RC_FTP_PORT_FAILED;
  *local_sock = listener.release();
  return RC_FTP_OK;
}

// The one-time answer to an S/Key challenge in a USER reply, nullopt when
// the reply is no challenge, or "" for a malformed one.
std::optional<std::string> skey_answer(const std::string &reply, const char *password)
{
  std::string_view rest;
  for (std::string_view prefix : {"331 s/key ", "331 opiekey "})
    if (starts_with_nocase(reply, prefix))
      rest = std::string_view(reply).substr(prefix.size());
  // A null data pointer means that neither prefix matched. A matching prefix with nothing after it
  // gives an empty view with a non-null pointer, and so counts as a malformed challenge, not as a
  // plain password prompt.
  if (rest.data() == nullptr)
    return std::nullopt;
  const char *p = rest.data();
  const char *end = p + rest.size();
  std::optional<unsigned> sequence = bounded_number(p, end, skey_max_sequence);
  // One space must separate the number from the seed. For "331 s/key 98 ab1234" the sequence is
  // 98, provided skey_max_sequence allows it, and the seed is "ab1234".
  if (!sequence || p == end || *p != ' ')
    return std::string();
  // The seed is everything up to the end of the reply line, not just the next word.
  std::string seed(p + 1, end);
  return std::string(skey_response(static_cast<int>(*sequence), seed.c_str(), password));
}

} // namespace

// Builds the full command line, ending in CRLF, and logs it. A null argument sends the command
// alone, while an empty one still adds the separating space.
std::string ftp_request(std::string_view command, const char *argument)
{
  std::string line(command);
  if (argument) {
    std::string arg = argument;
    bool changed = false;
    // A line break ends an FTP command, so one inside the argument would make the server read the
    // remainder as a second command. Each CR or LF becomes a space, which keeps the argument's
    // length.
    for (char &c : arg)
      if (c == '\r' || c == '\n') {
        c = ' ';
        changed = true;
      }
    if (changed)
      DEBUGP(("\nDetected newlines in %.*s \"%s\"; changing to %.*s \"%s\"\n",
              static_cast<int>(command.size()), command.data(), argument,
              static_cast<int>(command.size()), command.data(), arg.c_str()));
    line += ' ';
    line += arg;
  }
  // The test selects only what is logged below; the returned line still carries the real argument.
  bool pass = line.compare(0, 4, "PASS") == 0;
  if (opt.serverresponse) {
    if (pass)
      logprintf(log_unconditional, "--> %s\n\n", masked_pass_line);
    else
      logprintf(log_unconditional, "--> %s\n", line.c_str());
  } else {
    DEBUGP(("\n--> %s\n", pass ? "PASS" : line.c_str()));
  }
  // The line end is added after logging, so the log calls supply their own newlines.
  line += "\r\n";
  return line;
}

// Reads lines until complete_reply_line_p accepts one and hands back only that last line, without
// its line end. Earlier lines of a multi-line reply are logged and dropped. *line is left
// untouched on failure.
result_code ftp_response(int fd, std::string *line)
{
  for (int count = 0; count < ftp_max_reply_lines; ++count) {
    std::optional<std::string> got = fd_read_line(fd);
    // errno tells a time-out (ETIMEDOUT) from the end of the connection (0).
    if (!got)
      return RC_FTP_READ_FAILED;
    // An empty string means that the connection ended, since a blank line would still hold its
    // newline. Clearing errno keeps an old ETIMEDOUT from making this look like a time-out.
    if (got->empty()) {
      errno = 0;
      return RC_FTP_READ_FAILED;
    }
    std::string &text = *got;
    // The newline has to go first, because the CR of a CRLF pair is at the back only after that.
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    if (!text.empty() && text.back() == '\r')
      text.pop_back();
    if (opt.serverresponse)
      logprintf(log_normal, "%s\n", escnonprint(text.c_str()));
    else
      DEBUGP(("%s\n", escnonprint(text.c_str())));
    if (complete_reply_line_p(text)) {
      // The three characters are known to be digits here, so "226 Done" gives 226. Each later
      // reply overwrites the status, and it must be computed before text is moved away.
      if (url_report *r = report_current())
        r->status = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
      *line = std::move(text);
      return RC_FTP_OK;
    }
  }
  DEBUGP(("Reply longer than %d lines.\n", ftp_max_reply_lines));
  // The line limit stops a server that never finishes its reply. As above, errno is cleared so
  // that the failure is not read as a time-out.
  errno = 0;
  return RC_FTP_READ_FAILED;
}

// The server speaks first, so its greeting is read before USER is sent. It is copied to *greeting,
// when wanted, even if its class then makes the login fail.
result_code ftp_login(int csock, const char *user, const char *password, std::string *greeting)
{
  std::string reply;
  result_code rc = ftp_response(csock, &reply);
  if (rc != RC_FTP_OK)
    return rc;
  if (greeting)
    *greeting = reply;
  if (reply_class(reply) != '2')
    return RC_FTP_SERVER_ERROR;
  rc = command_reply(csock, "USER", user, &reply);
  if (rc != RC_FTP_OK)
    return rc;
  // A 2xx reply to USER means that the server wants no password, so PASS is not sent.
  if (reply_class(reply) == '2')
    return RC_FTP_OK;
  if (reply_class(reply) != '3')
    return RC_FTP_LOGIN_REFUSED;
  // Three outcomes: nullopt sends the plain password, a non-empty answer is sent in its place, and
  // an empty answer gives up without sending PASS at all.
  std::optional<std::string> answer = skey_answer(reply, password);
  if (answer && answer->empty())
    return RC_FTP_LOGIN_REFUSED;
  rc = command_reply(csock, "PASS", answer ? answer->c_str() : password, &reply);
  if (rc != RC_FTP_OK)
    return rc;
  return reply_class(reply) == '2' ? RC_FTP_OK : RC_FTP_LOGIN_INCORRECT;
}

result_code ftp_port(int csock, int *local_sock)
{
  return announce_listener(csock, local_sock, "PORT", port_argument, true);
}

result_code ftp_lprt(int csock, int *local_sock)
{
  // LPRT and EPRT name the address family in their argument, so IPv6 is allowed here, unlike in
  // ftp_port.
  return announce_listener(csock, local_sock, "LPRT", lprt_argument, false);
}

result_code ftp_eprt(int csock, int *local_sock)
{
  return announce_listener(csock, local_sock, "EPRT", eprt_argument, false);
}

namespace {

// Sends a passive-mode command; RC_FTP_OK with its positive reply in
// reply, RC_FTP_PASV_UNSUPPORTED when the server refused it, or the
// control connection's failure.
result_code passive_reply(int csock, const char *command, const char *argument,
                          std::string &reply)
{
  result_code rc = command_reply(csock, command, argument, &reply);
  if (rc != RC_FTP_OK)
    return rc;
  return reply_class(reply) == '2' ? RC_FTP_OK : RC_FTP_PASV_UNSUPPORTED;
}

} // namespace

result_code ftp_pasv(int csock, ip_address *addr, int *port)
{
  *addr = ip_address{};
  std::string reply;
  if (result_code rc = passive_reply(csock, "PASV", nullptr, reply); rc != RC_FTP_OK)
    return rc;
  const char *p = first_digit_after_code(reply);
  const char *end = reply.c_str() + reply.size();
  unsigned numbers[6];
  for (int i = 0; i < 6; ++i) {
    std::optional<unsigned> n = bounded_number(p, end, 255);
    // A comma must follow each of the first five numbers; whatever comes after the sixth is
    // ignored.
    if (!n || (i < 5 && !expect_comma(p, end)))
      return RC_FTP_BAD_PASV_REPLY;
    numbers[i] = *n;
  }
  addr->family = AF_INET;
  for (int i = 0; i < 4; ++i)
    addr->data.bytes[i] = static_cast<unsigned char>(numbers[i]);
  *port = static_cast<int>(numbers[4] * 256 + numbers[5]);
  return RC_FTP_OK;
}

result_code ftp_lpsv(int csock, ip_address *addr, int *port)
{
  *addr = ip_address{};
  std::string reply;
  if (result_code rc = passive_reply(csock, "LPSV", nullptr, reply); rc != RC_FTP_OK)
    return rc;
  const char *p = first_digit_after_code(reply);
  const char *end = reply.c_str() + reply.size();
  std::optional<unsigned> family = bounded_number(p, end, 255);
  if (!family || (*family != 4 && *family != 6) || !expect_comma(p, end))
    return RC_FTP_BAD_PASV_REPLY;
  std::optional<unsigned> len = bounded_number(p, end, 16);
  // The length must fit the family, 4 or 16 bytes, which also bounds the loop that fills the
  // address.
  if (!len || *len != (*family == 4 ? 4u : 16u) || !expect_comma(p, end))
    return RC_FTP_BAD_PASV_REPLY;
  // The address is collected in a local, so that *addr stays cleared when a later part of the
  // reply is malformed.
  ip_address got;
  got.family = *family == 4 ? AF_INET : AF_INET6;
  for (unsigned i = 0; i < *len; ++i) {
    std::optional<unsigned> b = bounded_number(p, end, 255);
    if (!b || !expect_comma(p, end))
      return RC_FTP_BAD_PASV_REPLY;
    got.data.bytes[i] = static_cast<unsigned char>(*b);
  }
  std::optional<unsigned> port_len = bounded_number(p, end, 2);
  if (!port_len || !expect_comma(p, end))
    return RC_FTP_BAD_PASV_REPLY;
  std::optional<unsigned> high = bounded_number(p, end, 255);
  if (!high || !expect_comma(p, end))
    return RC_FTP_BAD_PASV_REPLY;
  std::optional<unsigned> low = bounded_number(p, end, 255);
  if (!low)
    return RC_FTP_BAD_PASV_REPLY;
  *addr = got;
  *port = static_cast<int>(*high * 256 + *low);
  DEBUGP(("lpsv addr is: %s\n", print_address(*addr)));
  DEBUGP(("tmpprt[0] is: %u\n", *high));
  DEBUGP(("tmpprt[1] is: %u\n", *low));
  DEBUGP(("*port is: %d\n", *port));
  return RC_FTP_OK;
}

// The reply carries a port but no address, so the caller goes on using the address it has. "229
// Extended Passive Mode (|||5001|)" gives 5001.
result_code ftp_epsv(int csock, const ip_address &addr, int *port)
{
  std::string reply;
  if (result_code rc =
          passive_reply(csock, "EPSV", addr.family == AF_INET ? "1" : "2", reply);
      rc != RC_FTP_OK)
    return rc;
  DEBUGP(("respline is %s\n", escnonprint(reply.c_str())));
  std::size_t open = reply.find('(');
  // At least one character must follow the parenthesis, because it is read next as the delimiter.
  if (open == std::string::npos || reply.size() - open < 2)
    return RC_FTP_BAD_PASV_REPLY;
  const char *p = reply.c_str() + open + 1;
  const char *end = reply.c_str() + reply.size();
  char delim = *p;
  // The server picks the delimiter; it has to be a printable ASCII character other than space.
  if (delim <= ' ' || delim > '~')
    return RC_FTP_BAD_PASV_REPLY;
  // The delimiter must appear three times in a row, which leaves the fields before the port empty.
  // The loop ends with p on the first character of the port.
  for (int i = 0; i < 3; ++i, ++p)
    if (p == end || *p != delim)
      return RC_FTP_BAD_PASV_REPLY;
  std::optional<unsigned> n = bounded_number(p, end, 65535);
  // The port must be closed by the delimiter and then a parenthesis. The end is tested before each
  // character is looked at.
  if (!n || p == end || *p != delim || p + 1 == end || p[1] != ')')
    return RC_FTP_BAD_PASV_REPLY;
  *port = static_cast<int>(*n);
  return RC_FTP_OK;
}

result_code ftp_type(int csock, char type)
{
  char arg[2] = {type, '\0'};
  // A refusal of either kind gives the same result, so callers cannot tell a 4xx from a 5xx reply.
  return reply_class_result(csock, "TYPE", arg, '2', RC_FTP_TYPE_FAILED, RC_FTP_TYPE_FAILED);
}

result_code ftp_cwd(int csock, const char *dir)
{
  // Only a 5xx reply is taken to mean that the directory is missing. Others, such as a temporary
  // 4xx, become RC_FTP_READ_FAILED.
  return reply_class_result(csock, "CWD", dir, '2', RC_FTP_NO_SUCH_FILE, RC_FTP_READ_FAILED);
}

result_code ftp_rest(int csock, wgint offset)
{
  // The expected class is 3 because REST is only half of a request: the offset applies to the
  // transfer command that follows.
  return reply_class_result(csock, "REST", number_to_static_string(offset), '3',
                            RC_FTP_REST_FAILED, RC_FTP_REST_FAILED);
}

result_code ftp_retr(int csock, const char *file)
{
  // A 1xx reply only says that the transfer is starting. The server's closing reply is not read
  // here, so the caller must fetch it before sending another command.
  return reply_class_result(csock, "RETR", file, '1', RC_FTP_NO_SUCH_FILE, RC_FTP_READ_FAILED);
}

result_code ftp_nlst(int csock, const char *file)
{
  return reply_class_result(csock, "NLST", file, '1', RC_FTP_NO_SUCH_FILE, RC_FTP_READ_FAILED);
}

// Tries "LIST -a" first and falls back to plain "LIST" when the server refuses it. If the first
// gets a 5xx and the second a 1xx, the result is RC_FTP_OK with *list_a_used false.
result_code ftp_list(int csock, const char *file, bool avoid_list_a, bool avoid_list,
                     bool *list_a_used)
{
  *list_a_used = false;
  // This value is returned when both forms are to be avoided and nothing is sent.
  result_code rc = RC_FTP_READ_FAILED;
  bool try_list_a = !avoid_list_a;
  if (!try_list_a)
    DEBUGP(("(skipping \"LIST -a\")"));
  for (bool list_a : {true, false}) {
    if (list_a && !try_list_a)
      continue;
    // Breaking out keeps the result of a refused "LIST -a", if that was tried.
    if (!list_a && avoid_list) {
      DEBUGP(("(skipping \"LIST\")"));
      break;
    }
    std::string command = list_a ? "LIST -a" : "LIST";
    std::string reply;
    rc = command_reply(csock, command, file, &reply);
    // A broken control connection ends the attempt at once; only a refusal leads to the second
    // form.
    if (rc != RC_FTP_OK)
      return rc;
    if (reply_class(reply) == '1') {
      *list_a_used = list_a;
      return RC_FTP_OK;
    }
    rc = reply_class(reply) == '5' ? RC_FTP_NO_SUCH_FILE : RC_FTP_READ_FAILED;
  }
  return rc;
}

// Classifies the server by the first word after the reply code: "215 UNIX Type: L8" gives sys_unix
// with unix_type_l8. A missing or unknown word gives sys_other, and *unix_type stays unix_other
// for every system but UNIX.
void ftp_parse_syst(std::string_view reply, stype *server_type, ustype *unix_type)
{
  *unix_type = unix_other;
  std::string_view rest = reply;
  std::size_t sp = rest.find(' ');
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ')
    rest.remove_prefix(1);
  std::string_view word = rest.substr(0, rest.find(' '));
  if (word.empty()) {
    *server_type = sys_other;
  } else if (ascii::equal_nocase(word, "VMS")) {
    *server_type = sys_vms;
  } else if (ascii::equal_nocase(word, "UNIX")) {
    *server_type = sys_unix;
    // The whole reply is compared here, since word holds only "UNIX" and the variant is named
    // after it.
    if (starts_with_nocase(reply, "215 UNIX Type: L8"))
      *unix_type = unix_type_l8;
    else if (starts_with_nocase(reply, "215 UNIX MultiNet Unix Emulation V5.3(93)"))
      *unix_type = unix_multinet;
  } else if (ascii::equal_nocase(word, "WINDOWS_NT") || ascii::equal_nocase(word, "WINDOWS2000")) {
    *server_type = sys_winnt;
  } else if (ascii::equal_nocase(word, "MACOS")) {
    *server_type = sys_macos;
  } else if (ascii::equal_nocase(word, "OS/400")) {
    *server_type = sys_os400;
  } else {
    *server_type = sys_other;
  }
}

result_code ftp_syst(int csock, stype *server_type, ustype *unix_type)
{
  std::string reply;
  result_code rc = command_reply(csock, "SYST", nullptr, &reply);
  if (rc != RC_FTP_OK)
    return rc;
  // Only a 5xx reply is an error, and it leaves both outputs unset. Any other reply goes to the
  // parser, which falls back to sys_other.
  if (reply_class(reply) == '5')
    return RC_FTP_SERVER_ERROR;
  ftp_parse_syst(reply, server_type, unix_type);
  return RC_FTP_OK;
}

// Takes the directory from between the quotes: 257 "/pub" is current directory gives /pub. *pwd is
// written only on success.
result_code ftp_pwd(int csock, std::string *pwd)
{
  std::string reply;
  result_code rc = command_reply(csock, "PWD", nullptr, &reply);
  if (rc != RC_FTP_OK)
    return rc;
  if (reply_class(reply) == '5')
    return RC_FTP_SERVER_ERROR;
  std::size_t open = reply.find('"');
  if (open == std::string::npos)
    return RC_FTP_SERVER_ERROR;
  // Skips a whole run of quotes, so a path wrapped in doubled quotes is found too.
  std::size_t start = reply.find_first_not_of('"', open);
  if (start == std::string::npos)
    return RC_FTP_SERVER_ERROR;
  // Without a closing quote, the rest of the line is taken as the path.
  std::size_t close = reply.find('"', start);
  *pwd = reply.substr(start, close == std::string::npos ? std::string::npos : close - start);
  return RC_FTP_OK;
}

// RC_FTP_OK with *size 0 can mean that the size is unknown, because a refused SIZE is not treated
// as a failure. Only trouble on the control connection gives an error.
result_code ftp_size(int csock, const char *file, wgint *size)
{
  *size = 0;
  std::string reply;
  result_code rc = command_reply(csock, "SIZE", file, &reply);
  if (rc != RC_FTP_OK)
    return rc;
  if (reply_class(reply) == '5')
    return RC_FTP_OK;
  // ftp_response returns only lines of at least four characters, so this pointer stays within the
  // string.
  const char *p = reply.c_str() + 4;
  const char *end = reply.c_str() + reply.size();
  while (p != end && (*p == ' ' || *p == '\t'))
    ++p;
  wgint value = 0;
  std::from_chars_result r = std::from_chars(p, end, value);
  // A missing, negative or overflowing number leaves the size at 0; text after the digits is
  // ignored.
  if (r.ec == std::errc() && value >= 0)
    *size = value;
  return RC_FTP_OK;
}

// A name list ("type=d") is transferred as text, hence 'A'. Otherwise the letter after "type=" is
// used in upper case, so "type=a" gives 'A'. Without such a letter the type is 'I'.
char ftp_process_type(const std::optional<std::string> &params)
{
  if (ftp_name_list_p(params))
    return 'A';
  if (params && params->size() > 5 && starts_with_nocase(*params, "type="))
    return ascii::to_upper((*params)[5]);
  return 'I';
}

bool ftp_name_list_p(const std::optional<std::string> &params)
{
  // Requiring more than five characters guarantees that the letter at index 5 exists.
  return params && params->size() > 5 && starts_with_nocase(*params, "type=") &&
         ascii::to_upper((*params)[5]) == 'D';
}

// Looks for a parenthesised number followed by "byte", trying each parenthesis in turn. In "150
// Opening f(1).txt (2048 bytes)" the 1 is passed over, as ")" follows it, and 2048 is returned.
// The result is 0 when nothing fits.
wgint ftp_expected_bytes(std::string_view reply)
{
  std::size_t pos = 0;
  while ((pos = reply.find('(', pos)) != std::string_view::npos) {
    ++pos;
    const char *p = reply.data() + pos;
    const char *end = reply.data() + reply.size();
    wgint value = 0;
    std::from_chars_result r = std::from_chars(p, end, value);
    // An overflowing number is not skipped at this point: r.ptr lies beyond its digits, so the
    // search can resume after them. It is never returned.
    if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)
      continue;
    p = r.ptr;
    pos = static_cast<std::size_t>(p - reply.data());
    while (p != end && ascii::is_space(*p))
      ++p;
    if (r.ec == std::errc() && value >= 0 &&
        starts_with_nocase(std::string_view(p, static_cast<std::size_t>(end - p)), "byte"))
      return value;
  }
  return 0;
}

// Settles the user and the password separately, so the two may come from different sources.
ftp_account ftp_credentials(const url &u)
{
  std::optional<std::string> user = u.user, password = u.password;
  search_netrc(u.host, &user, &password, true);
  ftp_account c;
  // This has to follow search_netrc, which may set user. It is false only when the name below
  // falls back to "anonymous".
  c.named = user || opt.ftpuser || opt.user;
  // The order of precedence is the URL or netrc user, then the FTP user setting, then the shared
  // one.
  c.user = user ? *user : opt.ftpuser ? *opt.ftpuser : opt.user ? *opt.user : "anonymous";
  // The FTP password setting holds the anonymous password by default; the
  // shared password setting wins over that default only.
  if (password)
    c.password = *password;
  else if (opt.password && opt.ftppassword == std::string_view(default_ftp_password))
    c.password = *opt.password;
  else
    c.password = opt.ftppassword.value_or(opt.password.value_or(""));
  return c;
}
