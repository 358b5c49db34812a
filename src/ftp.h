// FTP retrieval: one transaction on the control connection (getftp), the
// retry loop around it, and the four ways of serving an FTP URL: a single
// file, a directory's HTML index page, a file-name pattern matched against
// the listing, and a recursive walk of the directory tree.
//   document_flags doc;
//   result_code rc = ftp_loop(u, &file, doc, nullptr, opt.recursive, opt.glob,
//                             settings_retrieval_mode());
#pragma once

#include <string>

#include "docflags.h"
#include "exits.h"
#include "init.h"
#include "ftp-basic.h"
#include "ftp-ls.h"
#include "kelm.h"

struct url;

// ftp_conn::status bits: what is known about the connection.
enum ftp_status_bits : int {
  self_managed = 1,     // single file: the loop decides login, CWD and closing
  cwd_done = 2,         // the control connection is in the URL's directory
  avoid_list_a = 4,     // do not send "LIST -a"
  avoid_list = 8,       // do not send "LIST"
  list_choice_made = 16 // the choice between the two listing commands is final
};

// ftp_conn::cmd bits: what the next transaction does.
enum ftp_cmd_bits : int {
  DO_LOGIN = 1,
  DO_CWD = 2,
  DO_RETR = 4,
  DO_LIST = 8,
  keep_connection = 16,
};

// The state of one FTP URL's retrieval, passed to every transaction. Owns
// the control connection, closed when the record ends.
struct ftp_conn {
  int status = 0;
  int cmd = 0;
  int csock = -1;
  double download_time = 0;
  stype system_type = sys_unix;
  ustype unix_flavour = unix_other;
  std::string initial_dir;
  const url *proxy = nullptr; // borrowed
  int depth = 0;            // recursion depth of the directory walk
  bool listing_cut = false; // a bound cut the last listing short
  std::string current_dir;  // the URL directory CWD went to last ("": the login one)
  char type = 0;            // the TYPE in force on the control connection
  bool kept_from_earlier_url = false; // csock was kept by the run, not yet used here
  retrieval_mode mode;                // of the URL being retrieved

  ftp_conn() = default;
  ftp_conn(const ftp_conn &) = delete;
  ftp_conn &operator=(const ftp_conn &) = delete;
  ~ftp_conn();
  void close_control();
};

// Retrieves the FTP URL u (a tree walk works on copies of it, one per
// directory and file). *local_file (may be null) receives the saved file's name
// for a single file; doc is cleared, and doc.retrieved set on RC_OK.
// proxy (may be null) is an FTP proxy to log in through.
// mode: time-stamping and spider for this URL.
[[nodiscard]] result_code ftp_loop(url *u, std::string *local_file, document_flags &doc,
                                   const url *proxy,
                                   bool recursive, bool glob, const retrieval_mode &mode);

// Closes the control connection kept between URLs, if any (at the end of
// the run, and before the run record is reset).
void ftp_cleanup();

// True for names that start with "/", contain "../", or are "", "." or "..".
[[nodiscard]] bool has_insecure_name_p(const char *name);

// "Length: ..." for size with start bytes present; authoritative when the
// size came from a listing.
void print_length(wgint size, wgint start, bool authoritative);
