// FTP retrieval: the transaction (getftp), the retry loop, listings,
// patterns and directory trees.

#include "ftp.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <climits>
#include <optional>

#include "accept.h"
#include "body.h"
#include "connect.h"
#include "convert.h"
#include "docflags.h"
#include "ftp-segments.h"
#include "hash.h"
#include "host.h"
#include "init.h"
#include "log.h"
#include "netrc.h"
#include "progress.h"
#include "ptimer.h"
#include "report.h"
#include "retry.h"
#include "runstate.h"
#include "segments.h"
#include "spider.h"
#include "url.h"
#include "utils.h"
#include "warc.h"
#include "worker-connections.h"

// Carries out FTP retrievals from a URL down to single commands on the control connection.
// ftp_loop picks an index page, a listing-driven retrieval or one plain file, and these routes
// fetch through ftp_loop_internal, which repeats getftp until judge calls the result final. getftp
// goes through login, CWD and SIZE as the cmd bits ask, then through passes of data connection,
// RETR or LIST, and closing reply. The steps share one ftp_conn: cmd says what the next
// transaction does, status what is known between transactions, and a negative csock means that a
// new login is needed. Listings lead to ftp_retrieve_list and ftp_retrieve_dirs, which call each
// other through ftp_retrieve_glob for subdirectories and put the URL and target back after each
// entry.
ftp_conn::~ftp_conn()
{
  close_control();
}

// May be called repeatedly: the descriptor is set to -1 after closing, so the destructor cannot
// close a number that something else has since been given. The retry loop reads the -1 as a
// request to log in again.
void ftp_conn::close_control()
{
  if (csock >= 0)
    fd_close(csock);
  csock = -1;
}

namespace {

// Progress lines are left out under -S, where the commands themselves show.
void progress(const char *text)
{
  if (!opt.serverresponse)
    logputs(log_detail, text);
}

// The text is formatted into a fixed buffer, so anything past 1023 characters is cut. The early
// return comes before va_start and so needs no va_end.
__attribute__((format(printf, 1, 2))) void progressf(const char *format, ...)
{
  if (opt.serverresponse)
    return;
  va_list ap;
  va_start(ap, format);
  char buf[1024];
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  logputs(log_detail, buf);
}

// The families are compared first because they decide how many bytes count: 4 for IPv4, 16
// otherwise. Bytes beyond the 4 of an IPv4 address are left out of the comparison, as they may
// hold anything.
bool same_address(const ip_address &a, const ip_address &b)
{
  if (a.family != b.family)
    return false;
  std::size_t n = a.family == AF_INET ? 4 : 16;
  return std::memcmp(a.data.bytes, b.data.bytes, n) == 0;
}

// How the bounded listing file of a transaction fared (see capped_file).
struct listing_bound {
  bool cut = false;    // the listing went past its bound
  int write_errno = 0; // the listing file could not be written
};

// The state of one transaction besides the record.
struct transaction {
  ftp_conn *con = nullptr;
  url *u = nullptr;
  const std::string *target = nullptr; // the local file receiving the data
  fd_handle data;
  fd_handle listener;
  // Belongs to one pass. When false after data_connection_step, the server is to connect to
  // listener, and transfer_step accepts that connection.
  bool passive_open = false;
  // The whole size of the file, not the part still to come; 0 means unknown. It comes from the
  // listing, from SIZE or from an earlier closing reply.
  wgint expected = 0;
  bool size_from_size = false;
  // The server refused REST and will send the file from its first byte, so the body reader is told
  // to skip what is already held.
  bool rest_failed = false;
  bool list_a_used = false;
  // The size of the "LIST -a" output, kept from one pass to the next so that list_choice can
  // compare it with plain LIST.
  wgint previous_list_bytes = 0;
  bool another_pass = false;
  bool keep = false; // cmd had keep_connection on entry
  FILE *warc_copy = nullptr; // receives a copy of a file's data
  // Kept here and not in capped_file, because closing the listing stream deletes that object
  // before transfer_step looks at the outcome.
  listing_bound listing_state;

  // For failures after which the session is given up. Since csock becomes -1, a later try starts
  // with a new login.
  void close_all()
  {
    data.reset();
    listener.reset();
    con->close_control();
  }
};

// A message that ends the transaction: logged, and the report's error
// (without the line breaks).
void log_failure(const std::string &message)
{
  logputs(log_normal, message.c_str());
  std::string_view text(message);
  // A loop, since some messages end in two line breaks.
  while (!text.empty() && text.back() == '\n')
    text.remove_suffix(1);
  report_error(text);
}

// Why no reply could be read, as ftp_response left errno.
const char *reply_failure_message()
{
  return errno == ETIMEDOUT ? _("Timed out waiting for the server's reply, closing control "
                                "connection.\n")
                            : _("Error in server response, closing control connection.\n");
}

// The two recurring failures of a command: the reply could not be read, or
// the command could not be sent. Closes everything; rc is returned.
result_code control_failure(transaction &t, result_code rc)
{
  const char *message = rc == RC_NET_WRITE_FAILED
                            ? _("Write failed, closing control connection.\n")
                            : reply_failure_message();
  logputs(log_detail, "\n");
  log_failure(message);
  t.close_all();
  return rc;
}

// Tells a broken conversation from a refusal by the server. Callers test this first: a broken
// control connection must be closed, while after some refusals it stays in use.
bool io_failure_p(result_code rc)
{
  return rc == RC_FTP_READ_FAILED || rc == RC_NET_WRITE_FAILED;
}

// Turns errno into a code that judge understands: RC_CONNECT_FAILED is tried again,
// RC_CONNECT_FATAL is final. Callers must take errno before any other call can change it.
result_code connect_failure_code(int err)
{
  return retryable_socket_connect_error(err) ? RC_CONNECT_FAILED : RC_CONNECT_FATAL;
}

// Connects to the server (or the proxy) and logs in.
result_code connect_and_log_in(transaction &t, const ftp_account &cred)
{
  ftp_conn *con = t.con;
  const url &u = *t.u;
  const char *host = con->proxy ? con->proxy->host.c_str() : u.host.c_str();
  int port = con->proxy ? con->proxy->port : u.port;
  const connection_attempt attempt = connect_to_host(host, port);
  report_error(attempt.error);
  if (attempt.fd == e_host)
    return RC_HOST_UNRESOLVED;
  if (attempt.fd < 0)
    return connect_failure_code(attempt.err);
  const int fd = attempt.fd;
  con->csock = fd;

  logprintf(log_detail, _("Logging in as %s ... "), escnonprint(cred.user.c_str()));
  if (opt.serverresponse)
    logputs(log_unconditional, "\n");
  std::string login_user = con->proxy ? cred.user + "@" + u.host : cred.user;
  std::string greeting;
  result_code rc = ftp_login(fd, login_user.c_str(), cred.password.c_str(), &greeting);
  std::string greeting_failure;
  const char *failure = nullptr;
  switch (rc) {
  case RC_FTP_OK: break;
  case RC_FTP_READ_FAILED: failure = reply_failure_message(); break;
  case RC_FTP_SERVER_ERROR:
    // The server's own words (a 421 says why it will not serve now).
    greeting_failure = aprintf(_("Error in server greeting: %s\n"), escnonprint(greeting.c_str()));
    failure = greeting_failure.c_str();
    break;
  case RC_NET_WRITE_FAILED: failure = _("Write failed, closing control connection.\n"); break;
  case RC_FTP_LOGIN_REFUSED: failure = _("The server refuses login.\n"); break;
  case RC_FTP_LOGIN_INCORRECT: failure = _("Login incorrect.\n"); break;
  default: failure = _("Error in server response, closing control connection.\n"); break;
  }
  if (failure) {
    logputs(log_detail, "\n");
    log_failure(failure);
    t.close_all();
    return rc;
  }
  progress(_("Logged in!\n"));
  return RC_FTP_OK;
}

// SYST, and the listing command the system type calls for.
result_code learn_system(transaction &t)
{
  ftp_conn *con = t.con;
  progress("==> SYST ... ");
  result_code rc = ftp_syst(con->csock, &con->system_type, &con->unix_flavour);
  if (io_failure_p(rc))
    return control_failure(t, rc);
  // A refused SYST does not end the login: the work goes on with the system type that the record
  // holds.
  if (rc == RC_FTP_SERVER_ERROR) {
    logputs(log_detail, "\n");
    logputs(log_normal, _("Server error, can't determine system type.\n"));
  } else {
    progress(_("done.    "));
  }
  // In these three cases list_choice_made is set beforehand, so list_choice returns at once and no
  // second listing is fetched for comparison. The avoid bit set with it names the form of LIST
  // that is not to be sent.
  if (con->system_type == sys_vms) {
    DEBUGP(("\nVMS: I know it and I will use \"LIST\" as standard list command\n"));
    con->status |= list_choice_made | avoid_list_a;
  } else if (con->system_type == sys_unix && con->unix_flavour == unix_multinet) {
    DEBUGP(("\nUNIX MultiNet: I know it and I will use \"LIST\" as standard list command\n"));
    con->status |= list_choice_made | avoid_list_a;
  } else if (con->system_type == sys_unix && con->unix_flavour == unix_type_l8) {
    DEBUGP(("\nUNIX TYPE L8: I know it and I will use \"LIST -a\" as standard list command\n"));
    con->status |= list_choice_made | avoid_list;
  }
  return RC_FTP_OK;
}

// Connects, logs in and learns the server: SYST, PWD.
result_code login_step(transaction &t, const ftp_account &cred)
{
  ftp_conn *con = t.con;
  result_code rc = connect_and_log_in(t, cred);
  if (rc != RC_FTP_OK)
    return rc;
  rc = learn_system(t);
  if (rc != RC_FTP_OK)
    return rc;
  const int fd = con->csock;

  progress("==> PWD ... ");
  rc = ftp_pwd(fd, &con->initial_dir);
  if (io_failure_p(rc))
    return control_failure(t, rc);
  if (rc == RC_FTP_SERVER_ERROR)
    con->initial_dir.assign(1, '/'); // (assign: g++ 12 warns wrongly on = "/")
  progress(_("done.\n"));
  // A fresh login: in the login directory, no TYPE sent yet.
  con->current_dir.clear();
  con->type = 0;
  return RC_FTP_OK;
}

// TYPE, when the one in force on the connection is not the URL's.
result_code type_step(transaction &t)
{
  ftp_conn *con = t.con;
  char type = ftp_process_type(t.u->params);
  if (con->type == type)
    return RC_FTP_OK;
  progressf("==> TYPE %c ... ", type);
  result_code rc = ftp_type(con->csock, type);
  if (io_failure_p(rc))
    return control_failure(t, rc);
  if (rc == RC_FTP_TYPE_FAILED) {
    logputs(log_detail, "\n");
    log_failure(aprintf(_("Unknown type `%c', closing control connection.\n"), type));
    t.close_all();
    return rc;
  }
  con->type = type;
  progress(_("done.  "));
  return RC_FTP_OK;
}

// The absolute directory to change to for the URL's dir.
std::string cwd_target(const ftp_conn &con, const std::string &dir)
{
  // Matches paths such as "C:/pub". On a Unix server "c:" may be an ordinary directory name, so
  // there the test below ignores it.
  bool drive_letter = dir.size() >= 2 && ((dir[0] >= 'a' && dir[0] <= 'z') ||
                                          (dir[0] >= 'A' && dir[0] <= 'Z')) && dir[1] == ':';
  if (dir[0] == '/' || (con.system_type != sys_unix && drive_letter) ||
      con.system_type == sys_os400 || con.system_type == sys_vms)
    return dir;
  // The path is built from the login directory, because CWD may be sent on a connection that
  // already stands in another directory. Trailing slashes go first: "/home/u" and "pub" give
  // "/home/u/pub", while "/" and "pub" give "/pub" and not "//pub".
  std::string prefix = con.initial_dir;
  while (!prefix.empty() && prefix.back() == '/')
    prefix.pop_back();
  std::string target = prefix + "/" + dir;
  DEBUGP(("Prepended initial PWD to relative path:\n"));
  DEBUGP(("   pwd: '%s'\n   old: '%s'\n  new: '%s'\n", con.initial_dir.c_str(), dir.c_str(),
          target.c_str()));
  return target;
}

result_code cwd_step(transaction &t)
{
  ftp_conn *con = t.con;
  const std::string &dir = t.u->dir;
  if (dir == con->current_dir) {
    progress(dir.empty() ? _("==> CWD not needed.\n") : _("==> CWD not required.\n"));
    return RC_FTP_OK;
  }
  DEBUGP(("changing working directory\n"));
  // A connection kept from another URL goes back to the login directory
  // for a URL without one.
  std::string target = dir.empty() ? con->initial_dir : cwd_target(*con, dir);
  bool vms = con->system_type == sys_vms;
  int first = 1, last = 1;
  if (vms && target[0] != '/') {
    first = 0;
    DEBUGP(("Using two-step CWD for relative path.\n"));
  }
  if (vms && target.find('/') != std::string::npos) {
    last = 2;
    DEBUGP(("Using extra \"CWD []\" step for VMS server.\n"));
  }
  for (int step = first; step <= last; ++step) {
    const std::string &arg = step == 0 ? con->initial_dir : step == 1 ? target : "[]";
    progressf("==> CWD (%d) %s ... ", step, escnonprint(arg.c_str()));
    result_code rc = ftp_cwd(con->csock, arg.c_str());
    if (io_failure_p(rc))
      return control_failure(t, rc);
    if (rc == RC_FTP_NO_SUCH_FILE) {
      logputs(log_detail, "\n");
      log_failure(aprintf(_("No such directory %s.\n\n"), quote(dir)));
      t.close_all();
      return rc;
    }
    progress(_("done.\n"));
  }
  con->current_dir = dir;
  return RC_FTP_OK;
}

// Asked only for a file whose size no listing gave. A server that will not tell is no failure: the
// size stays 0, for unknown.
result_code size_step(transaction &t)
{
  if (opt.verbose > 0)
    progressf("==> SIZE %s ... ", escnonprint(t.u->file.c_str()));
  wgint size = 0;
  result_code rc = ftp_size(t.con->csock, t.u->file.c_str(), &size);
  if (io_failure_p(rc))
    return control_failure(t, rc);
  t.expected = size;
  // Set even when the size is 0; retr_or_list_step then leaves expected as it is.
  t.size_from_size = true;
  url_report *r = report_current();
  if (r && size > 0)
    r->size = size;
  if (opt.verbose > 0) {
    if (size)
      progressf("%s\n", number_to_static_string(size));
    else
      progress(_("done.\n"));
  }
  return RC_FTP_OK;
}

// Passive mode by the family of the control connection's peer. The data
// connection always goes to that peer: a reply naming another address is
// not followed (it would let a server aim the client at third parties).
result_code ftp_do_pasv(int csock, ip_address *addr, int *port)
{
  ip_address peer;
  // Without a known peer there is no address to connect to. This code makes data_connection_step
  // go on to active mode instead of failing.
  if (!socket_ip_address(csock, &peer, endpoint_peer))
    return RC_FTP_PASV_UNSUPPORTED;
  result_code rc;
  if (peer.family == AF_INET) {
    progress("==> PASV ... ");
    rc = ftp_pasv(csock, addr, port);
  } else {
    progress("==> EPSV ... ");
    *addr = peer;
    // An EPSV reply carries just a port, so addr was set to the peer beforehand and the comparison
    // below finds no difference.
    rc = ftp_epsv(csock, peer, port);
    // LPSV is tried only when EPSV is unsupported; a reply that could not be parsed goes back to
    // the caller as it is.
    if (rc == RC_FTP_PASV_UNSUPPORTED) {
      progress("==> LPSV ... ");
      rc = ftp_lpsv(csock, addr, port);
    }
  }
  if (rc == RC_FTP_OK && !same_address(*addr, peer)) {
    std::string named = print_address(*addr);
    logprintf(log_normal,
              _("The passive reply names %s; ignoring the address in the reply.\n"),
              named.c_str());
  }
  *addr = peer;
  return rc;
}

// The active-mode counterpart of ftp_do_pasv. On success local_sock is a listening socket that the
// caller takes over. For peers other than IPv4, LPRT is the fallback when EPRT is refused.
result_code ftp_do_port(int csock, int *local_sock)
{
  ip_address peer;
  if (!socket_ip_address(csock, &peer, endpoint_peer))
    return RC_FTP_LOCAL_SOCKET_FAILED;
  if (peer.family == AF_INET) {
    progress("==> PORT ... ");
    return ftp_port(csock, local_sock);
  }
  progress("==> EPRT ... ");
  result_code rc = ftp_eprt(csock, local_sock);
  if (rc == RC_FTP_PORT_FAILED) {
    progress("==> LPRT ... ");
    rc = ftp_lprt(csock, local_sock);
  }
  return rc;
}

result_code data_connection_step(transaction &t)
{
  int csock = t.con->csock;
  if (opt.passiveftp) {
    ip_address addr;
    int port = 0;
    result_code rc = ftp_do_pasv(csock, &addr, &port);
    if (io_failure_p(rc))
      return control_failure(t, rc);
    if (rc == RC_FTP_PASV_UNSUPPORTED) {
      logputs(log_detail, "\n");
      logputs(log_normal, _("Cannot initiate PASV transfer.\n"));
    } else if (rc == RC_FTP_BAD_PASV_REPLY) {
      logputs(log_detail, "\n");
      logputs(log_normal, _("Cannot parse PASV response.\n"));
    } else {
      std::string shown = print_address(addr);
      DEBUGP(("trying to connect to %s port %d\n", shown.c_str(), port));
      int fd = connect_to_ip(addr, port, nullptr);
      if (fd < 0) {
        int err = errno;
        t.close_all();
        logprintf(log_detail, _("couldn't connect to %s port %d: %s\n"), shown.c_str(), port,
                  std::strerror(err));
        report_error(aprintf(_("couldn't connect to %s port %d: %s"), shown.c_str(), port,
                              std::strerror(err)));
        return connect_failure_code(err);
      }
      t.data.reset(fd);
      t.passive_open = true;
      progress(_("done.    "));
    }
  }
  if (t.passive_open)
    return RC_FTP_OK;
  int local = -1;
  result_code rc = ftp_do_port(csock, &local);
  if (io_failure_p(rc))
    return control_failure(t, rc);
  if (rc == RC_FTP_LOCAL_SOCKET_FAILED) {
    logputs(log_detail, "\n");
    log_failure(aprintf(_("Bind error (%s).\n"), std::strerror(errno)));
    return rc;
  }
  if (rc == RC_FTP_PORT_FAILED) {
    logputs(log_detail, "\n");
    log_failure(_("Invalid PORT.\n"));
    t.close_all();
    return rc;
  }
  t.listener.reset(local);
  progress(_("done.    "));
  return RC_FTP_OK;
}

// Accepts the active-mode data connection. Only the control connection's
// peer may connect: any other is closed and the wait goes on.
int accept_from_peer(int listener, int csock)
{
  ip_address peer;
  if (!socket_ip_address(csock, &peer, endpoint_peer))
    return -1;
  // Set once before the loop, so a stream of refused connections does not renew the waiting time.
  poll_deadline deadline(opt.connecttimeout);
  for (;;) {
    int fd = accept_connection(listener);
    if (fd < 0)
      return -1;
    ip_address from;
    // A connection whose address cannot be read counts as foreign too, and is logged as "?".
    if (socket_ip_address(fd, &from, endpoint_peer) && same_address(from, peer))
      return fd;
    logprintf(log_normal, _("Data connection from %s refused: not the server's address.\n"),
              socket_ip_address(fd, &from, endpoint_peer) ? print_address(from) : "?");
    fd_close(fd);
    if (deadline.expired()) {
      // The caller prints errno as the reason, so it is set to one that fits a timeout.
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

// A listing file that takes at most ftp_listing_max_bytes: a server cannot
// fill the disk with an endless listing. Past the bound the data is dropped
// and the data connection shut for reading, so the body ends there. The
// write function never reports a failure to stdio (whose error path for
// large writes is unsafe): failures are recorded and judged by the caller.
struct capped_file {
  // The stream underneath belongs to this object and is closed by capped_close. The descriptor and
  // the state belong to the transaction, which must outlive the stream.
  FILE *under = nullptr;
  int data_fd = -1;
  wgint written = 0;
  listing_bound *state = nullptr;
};

// Called by stdio for each block. It reports all n bytes as taken, whatever happened: with 10
// bytes of room and a block of 100, it writes 10, sets cut and returns 100.
ssize_t capped_write(void *cookie, const char *buf, size_t n)
{
  auto *cf = static_cast<capped_file *>(cookie);
  // Cannot become negative, because written grows by no more than the room there was.
  wgint room = ftp_listing_max_bytes - cf->written;
  size_t take = static_cast<size_t>(std::min<wgint>(room, static_cast<wgint>(n)));
  // After the first error nothing more is written, so write_errno keeps the original cause.
  if (take && !cf->state->write_errno) {
    // The flush makes a full disk show here, while errno still tells the reason. EIO stands in for
    // an errno of 0, since 0 in write_errno means no failure.
    if (fwrite(buf, 1, take, cf->under) != take || fflush(cf->under) != 0)
      cf->state->write_errno = errno ? errno : EIO;
    cf->written += static_cast<wgint>(take);
  }
  // A listing that fills the bound exactly is not cut; it takes one more byte. Shutting down the
  // reading side makes the body reader see the end, while the descriptor stays open for its owner
  // to close.
  if (take < n && !cf->state->cut) {
    cf->state->cut = true;
    shutdown(cf->data_fd, SHUT_RD);
  }
  return static_cast<ssize_t>(n);
}

// Runs when the listing stream is closed, and frees the cookie, which must not be used afterwards.
// The result of closing the real file is passed on, so that the fclose in transfer_step can report
// it.
int capped_close(void *cookie)
{
  auto *cf = static_cast<capped_file *>(cookie);
  int r = fclose(cf->under);
  delete cf;
  return r;
}

// The listing file as a bounded stream over under; null when it cannot be
// made (under is closed then).
FILE *capped_listing(FILE *under, int data_fd, listing_bound *state)
{
  auto *cf = new capped_file;
  cf->under = under;
  cf->data_fd = data_fd;
  cf->state = state;
  // The read and seek members stay null: the stream is for writing from start to end only.
  cookie_io_functions_t io{};
  io.write = capped_write;
  io.close = capped_close;
  FILE *fp = fopencookie(cf, "wb", io);
  // No stream exists, so capped_close will not run; the file and the cookie are released here
  // instead.
  if (!fp) {
    fclose(under);
    delete cf;
  }
  return fp;
}

// Opens the local file of the transaction; null output on failure (with
// the descriptors closed and *rc set).
FILE *open_transfer_file(transaction &t, bool listing, wgint restart_offset, file_ptr *owned,
                         result_code *rc)
{
  const std::string &target = *t.target;
  if (FILE *out = current_run().output_stream; out && !listing)
    return out;
  if (mkalldirs(target) != 0) { // it printed why
    t.close_all();
    *rc = RC_FILE_OPEN_FAILED;
    return nullptr;
  }
  if (opt.backups > 0)
    rotate_backups(target.c_str());
  const bool append = restart_offset && !listing;
  if (!append && opt.unlink && file_exists_p(target.c_str()) && unlink(target.c_str()) < 0) {
    logprintf(log_normal, "%s: %s\n", target.c_str(), std::strerror(errno));
    t.close_all();
    *rc = RC_UNLINK_FAILED;
    return nullptr;
  }
  int err = 0;
  owned->reset(open_local_file(target, append, false, &err));
  if (*owned && listing)
    owned->reset(capped_listing(owned->release(), t.data.get(), &t.listing_state));
  else if (!*owned)
    errno = err;
  if (!*owned) {
    logprintf(log_normal, "%s: %s\n", target.c_str(), std::strerror(errno));
    t.close_all();
    *rc = RC_FILE_OPEN_FAILED;
    return nullptr;
  }
  return owned->get();
}

void echo_listing(const std::string &file)
{
  file_ptr fp(fopen(file.c_str(), "r"));
  if (!fp) {
    logprintf(log_unconditional, "%s: %s\n", file.c_str(), std::strerror(errno));
    return;
  }
  // Room for the longest accepted line with its line break and terminator. A longer line is
  // printed in several pieces.
  char line[ftp_listing_max_line + 2];
  while (fgets(line, sizeof line, fp.get())) {
    std::size_t n = std::strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r'))
      line[--n] = '\0';
    logprintf(log_unconditional, "%s\n", escnonprint(line));
  }
}

// Whether a file's data ended before the size the listing or SIZE gave
// (bytes: what the local file holds now). An ASCII transfer is not judged:
// its line ends may change the count.
bool ended_short_p(const transaction &t, wgint listed_size, wgint bytes)
{
  bool announced = listed_size || t.size_from_size;
  return announced && t.expected > 0 && bytes < t.expected && ftp_process_type(t.u->params) != 'A';
}

// After the data: the server's closing reply decides how the transfer
// ended. res is the body reader's status, stamp and rate the result line's;
// bytes what the local file holds now.
result_code closing_reply_step(transaction &t, int res, const char *stamp,
                               const std::string &rate, wgint *last_expected_size, bool listing,
                               wgint listed_size, wgint bytes)
{
  ftp_conn *con = t.con;
  t.data.reset();
  std::string reply;
  if (ftp_response(con->csock, &reply) != RC_FTP_OK) {
    if (res != body_read_error)
      logprintf(log_normal, "%s (%s) - ", stamp, rate.c_str());
    log_failure(_("Control connection closed.\n"));
    t.close_all();
    return RC_FTP_TRANSFER_INTERRUPTED;
  }
  *last_expected_size = ftp_expected_bytes(reply);
  // A cut listing ends with the server's complaint about the closed
  // data connection.
  if (reply[0] != '2' && !t.listing_state.cut) {
    if (res != body_read_error)
      logprintf(log_normal, "%s (%s) - ", stamp, rate.c_str());
    log_failure(_("Data transfer aborted.\n"));
    return RC_FTP_TRANSFER_INTERRUPTED;
  }
  if (res == body_read_error)
    return RC_FTP_TRANSFER_INTERRUPTED;
  if (!t.keep)
    con->close_control();
  // A server that ends the data early and calls it complete is treated
  // like a cut connection: the next try continues where this one stopped.
  if (!listing && ended_short_p(t, listed_size, bytes)) {
    logprintf(log_normal, "%s (%s) - ", stamp, rate.c_str());
    log_failure(aprintf(_("Data connection closed at byte %s of %s.\n"),
                         number_to_static_string(bytes),
                         std::to_string(t.expected).c_str()));
    return RC_FTP_TRANSFER_INTERRUPTED;
  }
  if (listing && opt.serverresponse)
    echo_listing(*t.target);
  return RC_FTP_OK;
}

result_code transfer_step(transaction &t, wgint listed_size, wgint restart_offset,
                          wgint *bytes_written, wgint *last_expected_size, bool listing)
{
  ftp_conn *con = t.con;
  if (!t.passive_open) {
    int fd = accept_from_peer(t.listener.get(), con->csock);
    if (fd < 0) {
      logprintf(log_normal, "accept: %s\n", std::strerror(errno));
      return RC_CONNECT_FAILED;
    }
    t.data.reset(fd);
  }
  file_ptr owned;
  result_code rc = RC_NONE;
  FILE *fp = open_transfer_file(t, listing, restart_offset, &owned, &rc);
  if (!fp)
    return rc;
  if (listed_size) {
    print_length(listed_size, restart_offset, true);
    t.expected = listed_size;
  } else if (t.expected) {
    print_length(t.expected, restart_offset, false);
  }
  body_read_request req;
  req.file_name = t.target->c_str();
  req.fd = t.data.get();
  req.out = fp;
  req.copy = listing ? nullptr : t.warc_copy;
  req.length = t.expected ? t.expected - restart_offset : 0;
  req.start = restart_offset;
  req.flags = restart_offset && t.rest_failed ? body_skip_restart : 0;
  const body_read_result got = fd_read_body(req);
  int res = got.status;
  const wgint rd = got.bytes_read;
  if (bytes_written)
    *bytes_written += got.bytes_written;
  con->download_time = got.elapsed;
  const char *stamp = datetime_str(time(nullptr));
  std::string rate = retr_rate(rd, con->download_time);
  current_run().add_download_time(con->download_time);
  t.listener.reset();
  if (owned) {
    if (fclose(owned.release()) != 0 && res >= 0)
      res = body_write_error;
  }
  if (t.listing_state.write_errno && res >= 0) {
    errno = t.listing_state.write_errno;
    res = body_write_error;
  } else if (t.listing_state.cut) {
    con->listing_cut = true;
    logprintf(log_normal, _("%s: listing longer than %s bytes; the rest is ignored.\n"),
              quote(*t.target), number_to_static_string(ftp_listing_max_bytes));
    res = 0;
  }
  if (res == body_write_error || res == body_copy_write_error) {
    logprintf(log_normal, _("%s: %s, closing control connection.\n"), t.target->c_str(),
              std::strerror(errno));
    t.close_all();
    return res == body_write_error ? RC_FILE_WRITE_FAILED : RC_WARC_TEMP_WRITE_FAILED;
  }
  if (res == body_read_error) {
    logprintf(log_normal, _("%s (%s) - Data connection: %s; "), stamp, rate.c_str(),
              fd_errstr(t.data.get()));
    report_error(std::string(_("Data connection: ")) + fd_errstr(t.data.get()));
    if (opt.serverresponse)
      logputs(log_unconditional, "\n");
  }
  return closing_reply_step(t, res, stamp, rate, last_expected_size, listing, listed_size,
                            bytes_written ? *bytes_written : 0);
}

// Settles once per connection whether "LIST -a" or "LIST" gives the fuller
// listing; may ask for another pass.
void list_choice(transaction &t, wgint list_bytes)
{
  ftp_conn *con = t.con;
  // Together with the branches below this limits a listing to three passes: "LIST -a", LIST, and
  // "LIST -a" again if it was the longer one.
  if (con->status & list_choice_made)
    return;
  // This was the second pass, with plain LIST. If "LIST -a" gave 500 bytes, then 800 now settles
  // on LIST, 300 settles on "LIST -a", and 500 does so without a new fetch.
  if (con->status & avoid_list_a) {
    if (list_bytes > t.previous_list_bytes) {
      con->status |= list_choice_made;
      DEBUGP(("LIST returned more data than \"LIST -a\": I will use \"LIST\" as standard "
              "list command\n"));
    } else if (list_bytes < t.previous_list_bytes) {
      con->status |= list_choice_made | avoid_list;
      con->status &= ~avoid_list_a;
      // The listing file now holds the shorter LIST output, so "LIST -a" is run again to replace
      // it.
      t.another_pass = true;
      DEBUGP(("LIST returned less data than \"LIST -a\": I will use \"LIST -a\" as standard "
              "list command\n"));
    } else if (list_bytes == 0) {
      con->status &= ~avoid_list_a;
    } else {
      con->status |= list_choice_made | avoid_list;
      con->status &= ~avoid_list_a;
      DEBUGP(("LIST returned the same amount of data of \"LIST -a\": I will use \"LIST -a\" "
              "as standard list command\n"));
    }
  } else if (t.list_a_used) {
    // First pass, answered by "LIST -a": its size is noted, and the avoid bit makes the next pass
    // send plain LIST.
    t.previous_list_bytes = list_bytes;
    con->status |= avoid_list_a;
    t.another_pass = true;
  } else {
    con->status |= list_choice_made | avoid_list_a;
    DEBUGP(("\"LIST -a\" failed: I will use \"LIST\" as standard list command\n"));
  }
}

// Declared early because the calls form a circle: spider_check fetches a listing, which runs the
// retry loop and getftp again. The circle ends there, as ftp_get_listing clears DO_RETR, the bit
// that leads to spider_check.
result_code ftp_get_listing(url *u, ftp_conn *con, fileinfo_list *list);

// Spider mode: the file's presence is checked in the listing of the
// current directory; no data connection is opened for the file itself.
result_code spider_check(transaction &t)
{
  ftp_conn *con = t.con;
  con->status |= cwd_done;
  fileinfo_list list;
  url *u = t.u;
  result_code rc = ftp_get_listing(u, con, &list);
  con->cmd |= DO_RETR;
  bool found = false;
  for (const fileinfo &f : list)
    found = found || f.name == u->file;
  result_code result = RC_TRANSFER_FINISHED;
  if (rc == RC_OK) {
    logputs(log_detail, "\n");
    if (found) {
      logprintf(log_normal, _("File %s exists.\n"), quote(u->file));
    } else {
      logprintf(log_normal, _("No such file %s.\n"), quote(u->file));
      if (spider_report_wanted_p())
        nonexisting_url(url_string(*u, url_auth_hide_password));
      result = RC_FTP_NO_SUCH_FILE;
    }
  }
  // The control connection stays for the next URL.
  t.data.reset();
  t.listener.reset();
  return result;
}

result_code retr_or_list_step(transaction &t, wgint restart_offset, wgint last_expected_size)
{
  ftp_conn *con = t.con;
  result_code rc;
  if (con->cmd & DO_RETR) {
    // Typecode d: the name list of the directory the URL's last element
    // (or, without one, its directory) names.
    const bool names = ftp_name_list_p(t.u->params);
    const char *arg = names && t.u->file.empty() ? nullptr : t.u->file.c_str();
    if (opt.verbose > 0) {
      if (restart_offset)
        progress("\n");
      progressf(names ? "==> NLST %s ... " : "==> RETR %s ... ", arg ? escnonprint(arg) : "");
    }
    rc = names ? ftp_nlst(con->csock, arg) : ftp_retr(con->csock, arg);
    if (io_failure_p(rc))
      return control_failure(t, rc);
    if (rc == RC_FTP_NO_SUCH_FILE) {
      logputs(log_detail, "\n");
      log_failure(aprintf(_("No such file %s.\n\n"), quote(t.u->file)));
      t.data.reset();
      t.listener.reset();
      return rc;
    }
  } else {
    progress("==> LIST ... ");
    rc = ftp_list(con->csock, nullptr, con->status & avoid_list_a, con->status & avoid_list,
                  &t.list_a_used);
    if (io_failure_p(rc))
      return control_failure(t, rc);
    if (rc == RC_FTP_NO_SUCH_FILE) {
      logputs(log_detail, "\n");
      log_failure(aprintf(_("No such file or directory %s.\n\n"), quote(".")));
      t.data.reset();
      t.listener.reset();
      return rc;
    }
  }
  progress(_("done.\n"));
  if (!t.size_from_size)
    t.expected = last_expected_size;
  return RC_FTP_OK;
}

// One pass of steps 6: data connection, REST, RETR or LIST, the data.
result_code transfer_pass(transaction &t, wgint listed_size, wgint *bytes_written,
                          wgint restart_offset, wgint *last_expected_size)
{
  ftp_conn *con = t.con;
  bool listing = con->cmd & DO_LIST;
  t.another_pass = false;
  t.passive_open = false;
  if ((con->cmd & DO_RETR) && con->mode.spider)
    return spider_check(t);
  result_code rc = data_connection_step(t);
  if (rc != RC_FTP_OK)
    return rc;
  if (restart_offset && (con->cmd & DO_RETR)) {
    progressf("==> REST %s ... ", number_to_static_string(restart_offset));
    rc = ftp_rest(con->csock, restart_offset);
    if (io_failure_p(rc))
      return control_failure(t, rc);
    if (rc == RC_FTP_REST_FAILED) {
      logputs(log_detail, _("\nREST failed, starting from scratch.\n"));
      t.rest_failed = true;
    } else {
      progress(_("done.    "));
      if (url_report *r = report_current())
        r->resumed_from = restart_offset;
    }
  }
  rc = retr_or_list_step(t, restart_offset, *last_expected_size);
  if (rc != RC_FTP_OK)
    return rc;
  if (listed_size && restart_offset && t.expected &&
      t.expected == listed_size - restart_offset) {
    DEBUGP(("Lying FTP server found, adjusting.\n"));
    t.expected = listed_size;
  }
  wgint before = *bytes_written;
  rc = transfer_step(t, listed_size, listing ? 0 : restart_offset, bytes_written,
                     last_expected_size, listing);
  if (rc != RC_FTP_OK)
    return rc;
  if (listing)
    list_choice(t, *bytes_written - before);
  return RC_TRANSFER_FINISHED;
}

// The local data goes past the end of the remote file: it cannot be the
// start of that file, so nothing is fetched and the file is left alone.
result_code refuse_resume_beyond_end(transaction &t, wgint offset, wgint remote_size)
{
  logputs(log_detail, "\n");
  const std::string remote = std::to_string(remote_size);
  const std::string &local = opt.outputdocument ? *opt.outputdocument : *t.target;
  if (opt.alwaysrest && opt.startpos < 0)
    log_failure(aprintf(_("The local file %s is longer than the remote file (%s bytes "
                           "against %s); not continuing.\n"),
                         quote(local), number_to_static_string(offset), remote.c_str()));
  else
    log_failure(aprintf(_("Cannot resume at byte %s: the remote file has only %s bytes.\n"),
                         number_to_static_string(offset), remote.c_str()));
  t.close_all();
  return RC_RANGE_MISMATCH;
}

// Whether the file comes as ranges over several control connections
// (segments.h): a RETR of a file longer than the first range, into a file
// of its own, in passive mode without a proxy; afresh (no restart offset),
// or continuing the journal beside the file.
bool segments_wanted(const transaction &t, wgint length, wgint restart_offset)
{
  const ftp_conn *con = t.con;
  if (!(con->cmd & DO_RETR) || ftp_name_list_p(t.u->params) || con->mode.spider || con->proxy ||
      !opt.passiveftp || current_run().output_stream || t.warc_copy ||
      length <= segment_probe_size || con->system_type == sys_vms || con->csock < 0)
    return false;
  if (restart_offset != 0)
    return segment_journal_exists(*t.target);
  return opt.segments > 1;
}

// The ranges of a journal that belongs to this file, else the whole file.
segment_journal segments_plan(const std::string &name, wgint length, bool resume)
{
  const std::string validator = "size " + std::to_string(length);
  if (resume) {
    std::optional<segment_journal> old = segment_journal_read(name);
    if (old && old->length == length && old->validator == validator)
      return std::move(*old);
    logprintf(log_normal,
              _("The journal of %s does not match the document; fetching all of it.\n"),
              quote(name));
  }
  return {length, validator, {{0, length}}};
}

// The file in ranges over several control connections, written in place;
// *fall_back says that the server refused them and one stream from the
// start is to follow.
result_code segments_step(transaction &t, const ftp_account &cred, wgint length,
                          wgint restart_offset, wgint *bytes_written, bool *fall_back)
{
  ftp_conn *con = t.con;
  const std::string &name = *t.target;
  segment_journal plan = segments_plan(name, length, restart_offset != 0);
  const bool resume = plan.missing != std::vector<segment_range>{{0, length}};
  auto target = std::make_shared<ftp_segment_target>();
  if (!socket_ip_address(con->csock, &target->peer, endpoint_peer))
    return RC_CONNECT_FAILED;
  target->port = t.u->port;
  target->user = cred.user;
  target->password = cred.password;
  target->directory = t.u->dir.empty() ? std::string() : cwd_target(*con, t.u->dir);
  target->file = t.u->file;
  target->length = length;
  // The journal comes first: a kill from here on leaves it telling what
  // is missing.
  if (mkalldirs(name) != 0)
    return RC_FILE_OPEN_FAILED;
  if (!segment_journal_write(name, plan)) {
    logprintf(log_normal, "%s: %s\n", name.c_str(), std::strerror(errno));
    return RC_FILE_WRITE_FAILED;
  }
  if (!resume && opt.backups > 0)
    rotate_backups(name.c_str());
  fd_handle file(open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (resume ? 0 : O_TRUNC),
                      0666));
  if (!file) {
    logprintf(log_normal, "%s: %s\n", name.c_str(), std::strerror(errno));
    return RC_FILE_OPEN_FAILED;
  }
  print_length(length, 0, true);
  const int connections = std::max(1, opt.segments);
  DEBUGP(("Segmented transfer of %s bytes over %d connections.\n",
          number_to_static_string(length), connections));
  segment_job job;
  job.file_name = name;
  job.fd = file.get();
  job.journal = std::move(plan);
  job.connections = connections;
  job.rate_limit = opt.limitrate;
  job.make_fetcher = ftp_segment_fetchers(std::move(target));
  const segment_outcome out = segments_run(job);
  con->download_time = out.seconds;
  current_run().add_download_time(out.seconds);
  if (url_report *r = report_current())
    r->segments = out.connections_used;
  switch (out.status) {
  case segment_status::complete:
    *bytes_written = length;
    return RC_TRANSFER_FINISHED;
  case segment_status::refused:
    logprintf(log_normal, _("Ranges refused (%s); fetching as one stream.\n"), out.error.c_str());
    unlink(name.c_str());
    *fall_back = true;
    return RC_FTP_OK;
  case segment_status::write_failed:
  case segment_status::journal_failed:
    errno = out.write_errno;
    logprintf(log_normal, "%s: %s\n", name.c_str(), std::strerror(errno));
    return RC_FILE_WRITE_FAILED;
  case segment_status::interrupted:
    return RC_INTERRUPTED;
  case segment_status::incomplete:
    break;
  }
  // The next try continues the ranges the journal lists.
  wgint missing = 0;
  if (std::optional<segment_journal> left = segment_journal_read(name))
    for (const segment_range &r : left->missing)
      missing += r.end - r.start;
  *bytes_written = length - missing;
  logprintf(log_normal, _("Ranges incomplete (%s).\n"), out.error.c_str());
  report_error(out.error);
  return RC_FTP_READ_FAILED;
}

// What one transaction is asked for.
struct transfer_order {
  url *u = nullptr;
  const std::string *target = nullptr; // the local file receiving the data
  wgint listed_size = 0;               // the listing's size of the file, 0 if none
  wgint restart_offset = 0;
  FILE *warc_copy = nullptr; // receives a copy of a file's data
};

// One transaction, as the command bits of con ask.
result_code getftp(const transfer_order &order, ftp_conn *con, wgint *bytes_written,
                   wgint *last_expected_size)
{
  url *u = order.u;
  const wgint listed_size = order.listed_size;
  wgint restart_offset = order.restart_offset; // 0 when refused ranges fall back
  transaction t;
  t.con = con;
  t.u = u;
  t.target = order.target;
  t.warc_copy = order.warc_copy;
  t.keep = con->cmd & keep_connection;
  *bytes_written = restart_offset;
  ftp_account cred = ftp_credentials(*u);
  con->download_time = 0;
  result_code rc;
  if (con->cmd & DO_LOGIN) {
    rc = login_step(t, cred);
    if (rc != RC_FTP_OK)
      return rc;
  }
  rc = type_step(t);
  if (rc != RC_FTP_OK)
    return rc;
  if (con->cmd & DO_CWD) {
    rc = cwd_step(t);
    if (rc != RC_FTP_OK)
      return rc;
  } else {
    progress(_("==> CWD not required.\n"));
  }
  if ((con->cmd & DO_RETR) && listed_size == 0 && !ftp_name_list_p(u->params)) {
    rc = size_step(t);
    if (rc != RC_FTP_OK)
      return rc;
  }
  if (const wgint length = listed_size ? listed_size : t.expected;
      segments_wanted(t, length, restart_offset)) {
    bool fall_back = false;
    rc = segments_step(t, cred, length, restart_offset, bytes_written, &fall_back);
    if (!fall_back) {
      if (!t.keep && rc == RC_TRANSFER_FINISHED)
        con->close_control();
      return rc;
    }
    restart_offset = 0; // one stream from the start
    *bytes_written = 0;
  }
  if ((con->cmd & DO_RETR) && restart_offset > 0 && restart_offset == t.expected) {
    logputs(log_detail, _("File has already been retrieved.\n"));
    con->close_control();
    return RC_TRANSFER_FINISHED;
  }
  if ((con->cmd & DO_RETR) && restart_offset > 0 &&
      restart_offset > (listed_size ? listed_size : t.expected) &&
      (listed_size || t.expected > 0))
    return refuse_resume_beyond_end(t, restart_offset, listed_size ? listed_size : t.expected);
  if (!(con->cmd & (DO_LIST | DO_RETR)))
    return RC_TRANSFER_FINISHED;
  do {
    wgint pass_bytes = restart_offset;
    rc = transfer_pass(t, listed_size, &pass_bytes, restart_offset, last_expected_size);
    *bytes_written = pass_bytes;
  } while (rc == RC_TRANSFER_FINISHED && t.another_pass);
  if (!t.keep && rc == RC_TRANSFER_FINISHED)
    con->close_control();
  return rc;
}

// ---------------------------------------------------------------------------
// The retry loop

enum class try_verdict { success, retry, fail };

// Decides from the code whether the loop stops. Codes not named here are final, so a new code that
// deserves another try must be added to the list.
try_verdict judge(result_code rc, const fileinfo *entry, wgint bytes)
{
  switch (rc) {
  case RC_TRANSFER_FINISHED:
    return try_verdict::success;
  case RC_FTP_TRANSFER_INTERRUPTED:
    // An interrupted transfer is good enough when the file has its listed size, say 1000 of 1000
    // bytes: then just the ending went wrong. Without an entry there is no size to trust, and it
    // is tried again.
    return entry && bytes == entry->size ? try_verdict::success : try_verdict::retry;
  case RC_CONNECT_FAILED:
  case RC_FTP_PORT_FAILED:
  case RC_FTP_LOCAL_SOCKET_FAILED:
  case RC_FTP_TYPE_FAILED:
  case RC_FTP_READ_FAILED:
  case RC_FTP_SERVER_ERROR:
  case RC_NET_WRITE_FAILED:
    return try_verdict::retry;
  default:
    // Refused logins are final too: the same credentials fail again.
    return try_verdict::fail;
  }
}

// A listing is fetched from the start each time. For a file, left is what the previous try ended
// with, and the shared retry rule makes the offset from it.
wgint restart_offset_for(bool listing, const std::string &shown, int attempt, wgint left)
{
  return listing ? 0 : retry_restart_offset({attempt, left, &shown, false});
}

void announce_saved(const url &u, const std::string &shown, wgint bytes, wgint restart,
                    double seconds, int attempt, bool spider)
{
  const char *stamp = datetime_str(time(nullptr));
  std::string rate = spider ? std::string() : retr_rate(bytes - restart, seconds);
  std::string shown_url = url_string(u, url_auth_hide_password);
  if (!spider)
    log_saved_file({stamp, rate.c_str(), &shown, bytes});
  if (opt.verbose <= 0 && !opt.quiet)
    logprintf(log_terse, "%s URL: %s [%s] -> \"%s\" [%d]\n", stamp, shown_url.c_str(),
              number_to_static_string(bytes), shown.c_str(), attempt);
}

void count_download(bool listing, const std::string &shown, wgint bytes, bool spider)
{
  if (listing) {
    if (!opt.removelisting)
      count_retrieved_file(bytes);
    return;
  }
  if (spider)
    return;
  count_retrieved_file(bytes);
  if (opt.deleteafter && !input_file_url(opt.input ? opt.input->c_str() : nullptr))
    delete_after_retrieval(shown, "ftp_loop_internal");
}

// The command bits of the next try.
void set_try_commands(ftp_conn *con)
{
  if (con->status & self_managed) {
    con->cmd = DO_RETR | keep_connection;
    if (con->csock < 0)
      con->cmd |= DO_LOGIN | DO_CWD;
    else if (!(con->status & cwd_done)) // kept from another URL
      con->cmd |= DO_CWD;
  } else {
    con->cmd = (con->cmd & ~(DO_LOGIN | DO_CWD)) | (con->csock < 0 ? DO_LOGIN : 0) |
               ((con->status & cwd_done) ? 0 : DO_CWD);
  }
}

// What one try of a file tells the run's report: bytes is what the file
// held after the try, restart where the try began.
void report_try(wgint restart, wgint bytes)
{
  if (url_report *r = report_current()) {
    ++r->tries;
    if (bytes > restart)
      r->bytes += bytes - restart;
  }
}

void announce_try(const url &u, const std::string &shown, int attempt)
{
  if (opt.verbose <= 0)
    return;
  std::string hurl = url_string(u, url_auth_hide_password);
  std::string tries = attempt == 1 ? std::string("        ") : aprintf("(try:%2d)", attempt);
  logprintf(log_detail, "--%s--  %s\n  %s => %s\n", datetime_str(time(nullptr)), hurl.c_str(),
            tries.c_str(), quote(shown));
}

// The WARC resource record of a downloaded file; false when writing failed.
bool archive_download(const url &u, const std::optional<ip_address> &ip, file_ptr data)
{
  std::string hidden = url_string(u, url_auth_hide_password);
  const std::string id = warc_uuid_str();
  warc_record rec;
  rec.url = hidden;
  rec.ip = ip ? &*ip : nullptr;
  rec.record_id = id;
  if (!warc_write_resource_record(rec, std::move(data)))
    return false;
  // The identifier goes into the report only once the record is written.
  if (url_report *r = report_current())
    r->warc_record_id = id;
  return true;
}

// Spider mode, a file of a listing: the listing already shows that it
// exists, so nothing more is asked of the server.
result_code spider_listed_entry(const url &u, const std::string &shown)
{
  logprintf(log_normal, _("File %s exists.\n"), quote(u.file));
  announce_saved(u, shown, 0, 0, 0, 1, true);
  return RC_OK;
}

// The listing of u's directory as received (the file listing_file), in a
// resource record of the directory's URL; false when writing failed.
bool archive_listing(const url &u, const std::string &listing_file, const ftp_conn &con)
{
  if (!opt.warcfile || con.mode.spider)
    return true;
  std::string dir = url_string(u, url_auth_hide_password);
  if (!u.file.empty())
    dir.resize(dir.rfind('/') + 1); // the listing is the directory's
  file_contents_ptr text = kelm_read_file(listing_file.c_str());
  file_ptr data = warc_scratch();
  if (!text || !data)
    return false;
  const std::string_view listed = text->view();
  if (std::fwrite(listed.data(), 1, listed.size(), data.get()) != listed.size())
    return false;
  std::optional<ip_address> ip;
  ip_address peer;
  if (!con.proxy && con.csock >= 0 && socket_ip_address(con.csock, &peer, endpoint_peer))
    ip = peer;
  warc_record rec;
  rec.url = dir;
  rec.ip = ip ? &*ip : nullptr;
  rec.content_type = "text/plain";
  return warc_write_resource_record(rec, std::move(data));
}

// Removes a symbolic link standing where a file is to be written, so that
// it is not written through; one reached through a directory link leading
// out of the download directory is left alone (the file is refused then).
void remove_link_in_the_way(const std::string &name)
{
  std::size_t slash = name.rfind('/');
  if (slash != std::string::npos && slash > 0 &&
      local_name_escapes_p(std::string_view(name).substr(0, slash)))
    return;
  (void)remove_link(name.c_str());
}

// The local file of u's data (a listing has a file of its own, chosen by
// ftp_get_listing).
std::string ftp_target(const url &u, const ftp_conn &con)
{
  return url_file_name(u, std::nullopt, con.mode.timestamping);
}

// The name messages show for a file written to target: the single output
// document replaces it, except for a listing.
std::string shown_name(const std::string &target, bool listing)
{
  return opt.outputdocument && !listing ? *opt.outputdocument : target;
}

// After a try: the peer address the WARC records name (taken once, not
// through a proxy), and whether the next try may skip CWD.
void note_control_state(ftp_conn *con, bool want_peer, std::optional<ip_address> *peer_ip)
{
  ip_address peer;
  if (want_peer && !*peer_ip && !con->proxy && con->csock >= 0 &&
      socket_ip_address(con->csock, &peer, endpoint_peer))
    *peer_ip = peer;
  if (con->csock >= 0)
    con->status |= cwd_done;
  else
    con->status &= ~cwd_done;
}

// Retrieves one file (entry may be null) or, with DO_LIST prepared by
// ftp_get_listing, one listing, with retries; target is the local file.
result_code ftp_loop_internal(url *u, const fileinfo *entry, ftp_conn *con,
                              const std::string &target, std::string *local_file)
{
  bool listing = con->cmd & DO_LIST;
  const std::string shown = shown_name(target, listing);
  if (opt.noclobber && !opt.outputdocument && !listing && file_exists_p(target.c_str())) {
    logprintf(log_detail, _("File %s already there; not retrieving.\n"), quote(target));
    report_skipped("already-there");
    return RC_OK;
  }
  if (con->mode.spider && entry && !listing)
    return spider_listed_entry(*u, shown);
  remove_link_in_the_way(target);
  if (con->status & self_managed)
    con->status = self_managed;
  bool had_keep = con->cmd & keep_connection;
  wgint bytes = 0, last_expected = 0;
  // The WARC resource record of a file: its data collected over all tries.
  bool warc_wanted = opt.warcfile.has_value() && !con->mode.spider;
  file_ptr warc_tmp;
  std::optional<ip_address> warc_ip;
  const retry_loop_result result = run_attempts([&](int attempt) -> attempt_outcome {
    if (interrupt_requested_p())
      return {attempt_next::stop, RC_INTERRUPTED}; // what is not whole is not archived
    set_try_commands(con);
    if (warc_wanted && (con->cmd & DO_RETR) && !warc_tmp) {
      warc_tmp = warc_scratch();
      if (!warc_tmp)
        return {attempt_next::stop, RC_WARC_TEMP_OPEN_FAILED};
    }
    wgint restart = restart_offset_for(listing, shown, attempt, bytes);
    announce_try(*u, shown, attempt);
    wgint listed = entry && entry->type != file_symlink ? entry->size : 0;
    const bool on_kept = con->kept_from_earlier_url;
    con->kept_from_earlier_url = false;
    const transfer_order order{u, &target, listed, restart, warc_tmp.get()};
    result_code rc = getftp(order, con, &bytes, &last_expected);
    // A kept connection that the server closed meanwhile costs no try.
    if (on_kept && con->csock < 0 && io_failure_p(rc)) {
      logputs(log_detail, _("The kept control connection was closed; logging in again.\n"));
      return {attempt_next::retry_uncounted, RC_TRIES_EXHAUSTED};
    }
    if (!listing)
      report_try(restart, bytes);
    note_control_state(con, warc_tmp != nullptr, &warc_ip);
    if (rc != RC_OK && interrupt_requested_p())
      return {attempt_next::stop, RC_INTERRUPTED};
    try_verdict v = judge(rc, entry, bytes);
    if (v == try_verdict::fail)
      return {attempt_next::stop, rc};
    if (v == try_verdict::retry) {
      printwhat(attempt, opt.tries);
      return {attempt_next::retry, RC_TRIES_EXHAUSTED};
    }
    announce_saved(*u, shown, bytes, restart, con->download_time, attempt, con->mode.spider);
    if (download_registry_wanted_p())
      downloaded_file(dl_plain, shown.c_str());
    if (warc_tmp && (con->cmd & DO_RETR) && !archive_download(*u, warc_ip, std::move(warc_tmp)))
      return {attempt_next::stop, RC_WARC_WRITE_FAILED};
    count_download(listing, shown, bytes, con->mode.spider);
    if (had_keep)
      con->cmd |= keep_connection;
    else
      con->cmd &= ~keep_connection;
    if (local_file)
      *local_file = shown;
    return {attempt_next::stop, RC_OK};
  });
  if (!result.tries_exhausted)
    return result.rc;
  if ((con->status & self_managed) && con->csock >= 0)
    con->close_control();
  return RC_TRIES_EXHAUSTED;
}

result_code ftp_get_listing(url *u, ftp_conn *con, fileinfo_list *list)
{
  list->clear();
  con->status &= ~self_managed;
  con->cmd = (con->cmd | DO_LIST | keep_connection) & ~DO_RETR;
  // A spider saves nothing: its listings go to temporary files, so that no
  // directory is made for them.
  std::optional<std::string> spider_file;
  if (con->mode.spider) {
    spider_file = make_temporary_file("kelm-listing");
    if (!spider_file) {
      logprintf(log_normal, _("Cannot create a temporary listing file: %s\n"),
                std::strerror(errno));
      return RC_FILE_OPEN_FAILED;
    }
  }
  std::string listing =
      spider_file ? *spider_file : file_merge(url_file_name(*u, std::nullopt, con->mode.timestamping).c_str(), ".listing");
  DEBUGP(("Using %s as listing tmp file.\n", quote(listing)));
  con->listing_cut = false;
  result_code rc = ftp_loop_internal(u, nullptr, con, listing, nullptr);
  const bool archived = rc != RC_OK || archive_listing(*u, listing, *con);
  if (rc == RC_OK) {
    bool cut = false;
    *list = ftp_parse_ls(listing.c_str(), con->system_type, &cut);
    if (cut)
      con->listing_cut = true;
    if (con->listing_cut)
      report_error(_("The listing was cut short at its bound."));
    if (spider_file) {
      (void)unlink(listing.c_str());
    } else if (opt.removelisting) {
      if (unlink(listing.c_str()) < 0)
        logprintf(log_normal, "unlink: %s\n", std::strerror(errno));
      else
        logprintf(log_detail, _("Removed %s.\n"), quote(listing));
    }
  }
  if (spider_file && rc != RC_OK)
    (void)unlink(listing.c_str());
  con->cmd &= ~DO_LIST;
  return archived ? rc : RC_WARC_WRITE_FAILED;
}

// ---------------------------------------------------------------------------
// Patterns and trees

enum glob_action { glob_pattern = 0, glob_everything = 1, glob_exact = 2 };

result_code ftp_retrieve_list(url *u, fileinfo_list &list, ftp_conn *con, bool own_lines);
bool ends_entry_loop_p(result_code rc);

// Keeps, in order, the entries whose mark equals wanted (one pass).
void keep_marked_entries(fileinfo_list &list, const std::vector<bool> &marks, bool wanted)
{
  std::size_t out = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (marks[i] == wanted) {
      if (out != i)
        list[out] = std::move(list[i]);
      ++out;
    }
  list.resize(out);
}

// Removes the entries that the rules, the names or duplicates rule out, in
// one pass from the end: of several entries with one name only the last
// survives.
void filter_listing(fileinfo_list &list)
{
  bool rules = !opt.accept.empty() || !opt.reject.empty();
  string_set later(static_cast<int>(std::min<std::size_t>(list.size(), INT_MAX / 2)));
  std::vector<bool> rejected(list.size());
  for (std::size_t i = list.size(); i-- > 0;) {
    const fileinfo &f = list[i];
    rejected[i] = !later.add(f.name) ||
                  (rules && f.type != file_directory && !acceptable(f.name.c_str())) ||
                  has_insecure_name_p(f.name.c_str());
  }
  for (std::size_t i = 0; i < list.size(); ++i)
    if (rejected[i])
      logprintf(log_detail, _("Rejecting %s.\n"), quote(list[i].name));
  keep_marked_entries(list, rejected, false);
}

result_code match_listing(const url &u, fileinfo_list &list, glob_action action)
{
  if (u.file.empty() || action == glob_everything)
    return RC_OK;
  std::vector<bool> keep(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const fileinfo &f = list[i];
    if (action == glob_pattern) {
      int m = opt.ignorecase ? fnmatch_nocase(u.file.c_str(), f.name.c_str(), 0)
                             : fnmatch(u.file.c_str(), f.name.c_str(), 0);
      if (m != 0 && m != FNM_NOMATCH) {
        logprintf(log_normal, _("Error matching %s against %s: %s\n"), u.file.c_str(),
                  escnonprint(f.name.c_str()), std::strerror(errno));
        list.clear();
        return RC_NO_PATTERN_MATCH;
      }
      keep[i] = m == 0;
    } else {
      keep[i] = opt.ignorecase ? ascii::equal_nocase(f.name, u.file) : f.name == u.file;
    }
  }
  keep_marked_entries(list, keep, true);
  return RC_OK;
}

// What a listing cut short at a bound makes of its URL: a failure, although
// the entries read before the bound are used.
result_code listing_result(const ftp_conn &con)
{
  return con.listing_cut ? RC_FTP_SERVER_ERROR : RC_OK;
}

// The text of the directory URL u stands in (its file left out).
std::string directory_url_text(const url &u)
{
  url dir = u;
  url_set_file(dir, "");
  return url_string(dir, url_auth_hide_password);
}

// The listing of a directory met in a tree walk, with a report line of its
// own and its outcome in the exit status, as for any URL.
result_code subdirectory_listing(url *u, ftp_conn *con, fileinfo_list *list)
{
  const std::string text = directory_url_text(*u);
  report_scope scope(text, nullptr, opt.recursive ? con->depth : -1);
  failure_note_scope failure_note;
  result_code rc = ftp_get_listing(u, con, list);
  if (rc == RC_OK)
    rc = listing_result(*con);
  scope.finish(rc, nullptr);
  log_url_failure(text, rc);
  inform_exit_status(rc);
  return rc;
}

// own_listing_line: the directory is one met in a tree walk (the URL the
// user gave has the driver's line). The result is the listing's failure,
// else the failure that stopped the walk early; the files' own outcomes
// are on their lines and in the exit status. A URL naming one file
// (glob_exact) gets that file's result.
result_code ftp_retrieve_glob(url *u, ftp_conn *con, glob_action action,
                              bool own_listing_line = false)
{
  con->cmd |= keep_connection;
  fileinfo_list list;
  result_code rc = own_listing_line ? subdirectory_listing(u, con, &list)
                                    : ftp_get_listing(u, con, &list);
  if (rc != RC_OK && !(rc == RC_FTP_SERVER_ERROR && con->listing_cut))
    return rc;
  const result_code listed = own_listing_line ? RC_OK : listing_result(*con);
  filter_listing(list);
  rc = match_listing(*u, list, action);
  if (rc != RC_OK)
    return rc;
  const bool one_file = action == glob_exact && !u->file.empty();
  if (!list.empty()) {
    rc = ftp_retrieve_list(u, list, con, !one_file);
    if (!one_file && !ends_entry_loop_p(rc))
      rc = RC_OK;
    if (rc == RC_OK)
      rc = listed;
  } else if (action == glob_pattern) {
    logprintf(log_detail, _("No matches on pattern %s.\n"), quote(u->file));
    rc = listed;
  } else if (action == glob_exact) {
    con->status |= self_managed;
    return ftp_loop_internal(u, nullptr, con, ftp_target(*u, *con), nullptr);
  }
  if (quota_exceeded_p())
    return RC_QUOTA_EXCEEDED;
  return rc;
}

// Whether the local file is at least as new as the entry (and as large
// where the server's sizes can be trusted).
bool local_copy_current_p(const ftp_conn &con, const fileinfo &f, const std::string &target)
{
  struct stat st;
  if (stat(target.c_str(), &st) != 0)
    return false;
  // Other systems' listings give no trustworthy size: it counts as the same.
  bool sizes_compared = con.system_type == sys_unix || con.system_type == sys_winnt;
  timestamp_comparison cmp =
      timestamp_compare(st.st_mtime, st.st_size, f.timestamp, sizes_compared ? f.size : -1);
  bool same_size = cmp.same_size;
  if (cmp.current()) {
    logprintf(log_detail, _("Remote file no newer than local file %s -- not retrieving.\n"),
              quote(target));
    report_skipped("not-modified");
    return true;
  }
  if (same_size)
    logprintf(log_detail, _("Remote file is newer than local file %s -- retrieving.\n\n"),
              quote(target));
  else
    logprintf(log_detail, _("The sizes do not match (local %s) -- retrieving.\n\n"),
              number_to_static_string(st.st_size));
  return false;
}

void make_symlink(const std::string &target, const fileinfo &f)
{
  if (!f.link_target) {
    logputs(log_normal, _("Invalid name of the symlink, skipping.\n"));
    return;
  }
  const std::string &to = *f.link_target;
  if (mkalldirs(target) != 0) // it printed why
    return;
  // Judged on disk: links made earlier (in this run or another) count, so
  // that a chain of links each inside cannot add up to one leading out.
  if (link_target_escapes_p(target, to)) {
    logprintf(log_normal, _("Not creating symlink %s -> %s: the target lies outside the "
                            "download directory.\n"),
              quote_n(0, target), quote_n(1, to));
    return;
  }
  char buf[4096];
  ssize_t n = readlink(target.c_str(), buf, sizeof buf);
  if (n >= 0 && std::string_view(buf, static_cast<std::size_t>(n)) == to) {
    logprintf(log_detail, _("Already have correct symlink %s -> %s\n\n"), quote_n(0, target),
              quote_n(1, to));
    return;
  }
  logprintf(log_detail, _("Creating symlink %s -> %s\n"), quote_n(0, target), quote_n(1, to));
  (void)unlink(target.c_str());
  if (symlink(to.c_str(), target.c_str()) < 0)
    logprintf(log_normal, "symlink: %s\n", std::strerror(errno));
  logputs(log_detail, "\n");
}

// The mask can be read only by setting it, so a passing value is put in and the old one restored
// at once.
mode_t current_umask()
{
  mode_t m = umask(022);
  umask(m);
  return m;
}

// Permissions and time of the file written for entry f to target (actual:
// the file really written).
void apply_entry_attributes(const std::string &target, const fileinfo &f, bool downloaded,
                            const std::string &actual)
{
  // A link kept in place (-nc, a link entry) is never changed through.
  struct stat st;
  if (lstat(actual.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return;
  if (downloaded && f.type == file_plain && opt.preservepermissions) {
    if (f.perms)
      // Masked like any file this program creates: a listing cannot make
      // world-writable files.
      (void)chmod(actual.c_str(), static_cast<mode_t>(f.perms) & ~current_umask() & 07777);
    else
      DEBUGP(("Unrecognized permissions for %s.\n", actual.c_str()));
  }
  bool plain_link = f.type == file_symlink && !opt.retrsymlinks;
  if (opt.useservertimestamps && !plain_link && f.timestamp != -1 && downloaded &&
      file_exists_p(target.c_str()))
    set_downloaded_file_time(&target, f.timestamp);
  else if (f.timestamp == -1)
    logprintf(log_normal, _("%s: corrupt time-stamp.\n"), actual.c_str());
}

// What the listing tells the run's report of a file: its size and time.
void report_listing_entry(const fileinfo &f)
{
  url_report *r = report_current();
  if (!r)
    return;
  if (f.size > 0)
    r->size = f.size;
  if (f.timestamp != -1) {
    std::string text = http_date_text(f.timestamp);
    // A time that cannot be written as a date gives an empty text, and the report's field is left
    // alone.
    if (!text.empty())
      r->last_modified = std::move(text);
  }
}

// Picks the failures that would meet the following entries as well, such as a full disk, an
// unknown host or a spent quota. A missing file is not among them, so the rest of the list goes
// on.
bool ends_entry_loop_p(result_code rc)
{
  return rc == RC_QUOTA_EXCEEDED || rc == RC_HOST_UNRESOLVED || rc == RC_FILE_WRITE_FAILED ||
         rc == RC_WARC_WRITE_FAILED || rc == RC_WARC_TEMP_OPEN_FAILED ||
         rc == RC_WARC_TEMP_WRITE_FAILED;
}

// Retrieves entry f of a listing, whose URL is u, to target.
result_code retrieve_entry(url *u, const fileinfo &f, ftp_conn *con, const std::string &target)
{
  result_code rc = RC_OK;
  bool download = true;
  if (f.type == file_plain)
    report_listing_entry(f);
  if (con->mode.timestamping && f.type == file_plain && local_copy_current_p(*con, f, target))
    download = false;
  switch (f.type) {
  case file_symlink:
    if (!opt.retrsymlinks) {
      // A spider makes nothing, links included.
      if (!con->mode.spider)
        make_symlink(target, f);
      break;
    }
    [[fallthrough]];
  case file_plain:
    if (download)
      rc = ftp_loop_internal(u, &f, con, target, nullptr);
    break;
  case file_directory:
    if (!opt.recursive)
      logprintf(log_normal, _("Skipping directory %s.\n"), quote(f.name));
    break;
  case file_other:
    logprintf(log_normal, _("%s: unknown/unsupported file type.\n"), quote(f.name));
    break;
  }
  std::optional<std::string> actual;
  set_local_file(&actual, target.c_str());
  if (actual && !con->mode.spider)
    apply_entry_attributes(target, f, download && rc == RC_OK, *actual);
  return rc;
}

result_code ftp_retrieve_dirs(url *u, fileinfo_list &list, ftp_conn *con);

// A file of a pattern or tree: a report line of its own, and its outcome
// in the exit status, as for any URL. Entries that are not fetched
// (directories, links made locally) get none.
result_code retrieve_entry_as_url(url *u, const fileinfo &f, ftp_conn *con,
                                  const std::string &target)
{
  bool fetched = f.type == file_plain || (f.type == file_symlink && opt.retrsymlinks);
  if (!fetched)
    return retrieve_entry(u, f, con, target);
  const std::string text = url_string(*u, url_auth_hide_password);
  report_scope scope(text, nullptr, opt.recursive ? con->depth : -1);
  failure_note_scope failure_note;
  result_code rc = retrieve_entry(u, f, con, target);
  const std::string saved = shown_name(target, false);
  scope.finish(rc, rc == RC_OK && file_exists_p(saved.c_str()) ? &saved : nullptr);
  log_url_failure(text, rc);
  inform_exit_status(rc);
  return rc;
}

result_code ftp_retrieve_list(url *u, fileinfo_list &list, ftp_conn *con, bool own_lines)
{
  ++con->depth;
  if (opt.reclevel != -1 && con->depth > opt.reclevel) {
    DEBUGP(("Recursion depth %d exceeded max. depth %d.\n", con->depth, opt.reclevel));
    --con->depth;
    return RC_DEPTH_EXCEEDED;
  }
  con->status &= ~self_managed;
  con->cmd = (con->cmd & ~(DO_CWD | DO_LOGIN)) | ((con->status & cwd_done) ? 0 : DO_CWD) |
             DO_RETR | keep_connection | (con->csock < 0 ? DO_LOGIN : 0);
  result_code rc = RC_OK;
  for (const fileinfo &f : list) {
    if (quota_exceeded_p()) {
      --con->depth;
      return RC_QUOTA_EXCEEDED;
    }
    // The entry's own URL: the directory's stays as the caller gave it.
    url entry_url = *u;
    url_set_file(entry_url, f.name);
    const std::string target = ftp_target(entry_url, *con);
    rc = own_lines ? retrieve_entry_as_url(&entry_url, f, con, target)
                   : retrieve_entry(&entry_url, f, con, target);
    if (ends_entry_loop_p(rc))
      break;
    con->cmd &= ~(DO_CWD | DO_LOGIN);
  }
  if (opt.recursive && (opt.reclevel == -1 || con->depth < opt.reclevel))
    rc = ftp_retrieve_dirs(u, list, con);
  else if (opt.recursive)
    DEBUGP(("Will not retrieve dirs since depth is %d (max %d).\n", con->depth, opt.reclevel));
  --con->depth;
  return rc;
}

result_code ftp_retrieve_dirs(url *u, fileinfo_list &list, ftp_conn *con)
{
  for (const fileinfo &f : list) {
    if (quota_exceeded_p())
      break;
    if (f.type != file_directory)
      continue;
    std::string odir = u->dir;
    std::string newdir =
        odir.empty() || odir == "/" ? odir + f.name : odir + "/" + f.name;
    DEBUGP(("Composing new CWD relative to the initial directory.\n"));
    DEBUGP(("  odir = '%s'\n  f->name = '%s'\n  newdir = '%s'\n\n", odir.c_str(),
            f.name.c_str(), newdir.c_str()));
    if (!accdir(newdir.c_str())) {
      logprintf(log_detail, _("Not descending to %s as it is excluded/not-included.\n"),
                quote(newdir));
      continue;
    }
    con->status &= ~cwd_done;
    url subdirectory = *u;
    url_set_dir(subdirectory, newdir);
    (void)ftp_retrieve_glob(&subdirectory, con, glob_everything, true);
  }
  return quota_exceeded_p() ? RC_QUOTA_EXCEEDED : RC_OK;
}

// The index page of a directory URL: written like a downloaded file.
result_code directory_index(url *u, ftp_conn *con)
{
  std::string name = opt.outputdocument ? *opt.outputdocument : url_file_name(*u, std::nullopt, con->mode.timestamping);
  const bool page_wanted = opt.htmlify && !con->mode.spider;
  if (page_wanted && opt.noclobber && !opt.outputdocument && file_exists_p(name.c_str())) {
    logprintf(log_detail, _("File %s already there; not retrieving.\n"), quote(name));
    report_skipped("already-there");
    return RC_OK;
  }
  fileinfo_list list;
  result_code rc = ftp_get_listing(u, con, &list);
  if (rc != RC_OK || !page_wanted)
    return rc == RC_OK ? listing_result(*con) : rc;
  if (!opt.outputdocument) {
    if (mkalldirs(name) != 0) // it printed why
      return RC_FILE_OPEN_FAILED;
    remove_link_in_the_way(name);
    if (opt.backups > 0)
      rotate_backups(name.c_str());
  }
  rc = ftp_index(name.c_str(), *u, list);
  if (rc == RC_FTP_OK && opt.verbose > 0) {
    if (!opt.outputdocument) {
      struct stat st;
      wgint size = stat(name.c_str(), &st) == 0 ? st.st_size : -1;
      logprintf(log_normal, _("Wrote HTML-ized index to %s [%s].\n"), quote(name),
                number_to_static_string(size));
    } else {
      logprintf(log_normal, _("Wrote HTML-ized index to %s.\n"), quote(name));
    }
  }
  return rc == RC_FTP_OK ? listing_result(*con) : rc;
}

} // namespace

namespace {

// The server and account a control connection is logged in for: a kept
// connection serves only a URL with the same ones.
std::string kept_connection_account(const url &u, const url *proxy)
{
  const ftp_account cred = ftp_credentials(u);
  std::string key = proxy ? proxy->host + ":" + std::to_string(proxy->port) : std::string();
  for (const std::string *part : {&u.host, &cred.user, &cred.password}) {
    key += '\n';
    key += *part;
  }
  return key + "\n" + std::to_string(u.port);
}

// The listing commands the server's type settles at login.
int list_choice_of_system(stype system, ustype flavour)
{
  if (system == sys_vms || (system == sys_unix && flavour == unix_multinet))
    return list_choice_made | avoid_list_a;
  if (system == sys_unix && flavour == unix_type_l8)
    return list_choice_made | avoid_list;
  return 0;
}

constexpr int list_status_bits = avoid_list_a | avoid_list | list_choice_made;

// Takes over the connection the run kept, when it serves this account and
// the server has not closed it (or said anything) meanwhile.
void adopt_kept_connection(ftp_conn *con, const std::string &account)
{
  ftp_kept_connection &kept = current_connections().ftp_kept;
  if (kept.socket < 0)
    return;
  if (kept.account != account || !test_socket_open(kept.socket)) {
    ftp_cleanup();
    return;
  }
  con->csock = kept.socket;
  con->system_type = static_cast<stype>(kept.system_type);
  con->unix_flavour = static_cast<ustype>(kept.unix_flavour);
  con->initial_dir = std::move(kept.initial_dir);
  con->current_dir = std::move(kept.current_dir);
  con->type = kept.type;
  con->kept_from_earlier_url = true;
  con->status |= (kept.list_status & list_status_bits) |
                 list_choice_of_system(con->system_type, con->unix_flavour);
  kept = ftp_kept_connection{};
  DEBUGP(("Reusing the FTP control connection %d.\n", con->csock));
}

// Keeps the control connection for the next URL when the URL ended with
// the connection in a known state: after success, or a file the server
// refused; any other failure closes it.
void keep_connection_for_next_url(ftp_conn *con, const std::string &account, result_code rc)
{
  if (con->csock < 0 || (rc != RC_OK && rc != RC_FTP_NO_SUCH_FILE))
    return;
  ftp_cleanup();
  ftp_kept_connection &kept = current_connections().ftp_kept;
  kept.socket = con->csock;
  con->csock = -1;
  kept.account = account;
  kept.system_type = con->system_type;
  kept.unix_flavour = con->unix_flavour;
  kept.initial_dir = con->initial_dir;
  kept.current_dir = con->current_dir;
  kept.type = con->type;
  kept.list_status = con->status & list_status_bits;
}

} // namespace

bool has_insecure_name_p(const char *name)
{
  std::string_view n = name;
  // "../" is refused anywhere, even inside a longer name such as "x../y", since names become part
  // of local paths.
  return n.empty() || n == "." || n == ".." || n.front() == '/' ||
         n.find("../") != std::string_view::npos;
}

void print_length(wgint size, wgint start, bool authoritative)
{
  logprintf(log_detail, _("Length: %s"), number_to_static_string(size));
  if (size >= 1024)
    logprintf(log_detail, " (%s)", human_readable(size, 10, 1));
  // A start beyond the size has nothing remaining to tell.
  if (start > 0 && start <= size) {
    wgint left = size - start;
    if (left >= 1024)
      logprintf(log_detail, _(", %s (%s) remaining"), number_to_static_string(left),
                human_readable(left, 10, 1));
    else
      logprintf(log_detail, _(", %s remaining"), number_to_static_string(left));
  }
  logputs(log_detail, authoritative ? "\n" : _(" (unauthoritative)\n"));
}

void ftp_cleanup()
{
  ftp_kept_connection &kept = current_connections().ftp_kept;
  if (kept.socket >= 0)
    fd_close(kept.socket);
  kept = ftp_kept_connection{};
}

result_code ftp_loop(url *u, std::string *local_file, document_flags &doc, const url *proxy,
                     bool recursive, bool glob, const retrieval_mode &mode)
{
  // A connection kept for the next URL is closed when the run ends.
  static const bool cleanup_registered = (cleanup_hooks_add(ftp_cleanup), true);
  (void)cleanup_registered;
  doc = {};
  ftp_conn con;
  con.status = self_managed;
  con.proxy = proxy;
  const std::string account = kept_connection_account(*u, proxy);
  adopt_kept_connection(&con, account);
  con.mode = mode;
  // The top of a tree walk, whose files' lines count their depth from it.
  if (url_report *r = report_current(); r && recursive && !r->depth)
    r->depth = 0;
  result_code rc;
  if (ftp_name_list_p(u->params)) {
    rc = ftp_loop_internal(u, nullptr, &con, ftp_target(*u, con), local_file);
  } else if (u->file.empty() && !recursive) {
    rc = directory_index(u, &con);
  } else {
    std::string last = u->path.substr(u->path.rfind('/') == std::string::npos
                                          ? 0
                                          : u->path.rfind('/') + 1);
    bool pattern = glob && has_wildcards_p(last.c_str());
    if (pattern || recursive || mode.timestamping || opt.preservepermissions)
      rc = ftp_retrieve_glob(u, &con, pattern ? glob_pattern : glob_exact);
    else
      rc = ftp_loop_internal(u, nullptr, &con, ftp_target(*u, con), local_file);
  }
  if (rc == RC_FTP_OK)
    rc = RC_OK;
  if (rc == RC_OK)
    doc.retrieved = true;
  keep_connection_for_next_url(&con, account, rc);
  return rc;
}
