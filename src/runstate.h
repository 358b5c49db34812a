// The state of one run that the protocol clients, the crawler, the WARC
// writer and the program entry share: the counters behind the summary line
// and the quota, the single output document and the kept-alive HTTP
// connection. The program entry owns the record; every module reaches it
// through current_run() and includes only this header, never main.h.
//   run_state &run = current_run();
//   ++run.numurls;
//   run.total_downloaded_bytes += bytes_read;   // each transfer, any protocol
//   run.total_download_time += seconds;         // each completed body
//   if (FILE *out = run.output_stream) ...      // -O: write there, not to a file
//   if (run.pconn_active) ... run.pconn.socket  // see register_persistent
//   run.ftp_kept.socket                         // see ftp_kept_connection
// The settings record (opt, init.h) is separate and read-only during the run.
#pragma once

#include <cstdio>
#include <string>

#include "kelm.h"

struct url;

// NTLM handshake state of one connection: 0 none, 1 type-1 to be sent,
// 2 type-2 received, 3 type-3 sent (authenticated).
struct ntlmdata {
  int state = 0;
  unsigned char nonce[8] = {};
};

// The one kept-alive HTTP connection. Meaningful only while pconn_active.
struct persistent_connection {
  int socket = -1;
  std::string host; // the host name it was registered for
  int port = 0;
  int family = -1;         // of the peer's address, asked once
  bool ssl = false;        // TLS negotiated on it
  bool authorized = false; // the connection itself is authenticated (NTLM)
  ntlmdata ntlm;
};

// The FTP control connection kept between the URLs of a run that name one
// server and account (a -i list of files, say), logged in and ready for
// the next command. Meaningful only while socket >= 0. Only ftp.cpp moves
// it in and out (ftp_loop takes it for a URL of the same server and
// account and puts it back when the URL ends well); ftp_cleanup, a cleanup
// hook, closes it, and so does the program entry before it resets the
// record.
struct ftp_kept_connection {
  int socket = -1;
  std::string account; // proxy, server, port, user and password it serves
  int system_type = 0;  // stype of the server
  int unix_flavour = 0; // ustype
  std::string initial_dir;
  std::string current_dir; // the URL directory CWD went to last ("": the login one)
  char type = 0;           // the TYPE in force
  int list_status = 0;     // the listing-command choice made on it (ftp_status_bits)
};

struct run_state {
  // Documents retrieved, counted once per completed transfer.
  int numurls = 0;
  // Bytes read from the network for documents, and the seconds spent reading
  // their bodies; the quota is checked against the bytes.
  wgint total_downloaded_bytes = 0;
  double total_download_time = 0;
  // The single output document of -O (standard output for "-"), or null.
  // Opened by the program entry, closed by cleanup; output_stream_regular
  // tells whether it is a regular file (needed by -k and by resumption).
  FILE *output_stream = nullptr;
  bool output_stream_regular = false;
  // A request body given as standard input or a pipe, read once at start
  // into an unlinked temporary file (any size) so that every request of the
  // run can send it again; null for a regular body file, which is read by
  // name. Owned by the program entry, like output_stream.
  FILE *body_spool = nullptr;
  // The HTTP connection kept alive between the requests of the run, whatever
  // URL, redirection or crawl page they are for, with the NTLM state bound to
  // it. Only the persistent-connection functions of http-header.h open or
  // end it: register_persistent takes a socket, invalidate_persistent closes
  // it and clears both fields; the HTTP transaction marks it authorized and
  // runs the NTLM handshake in pconn.ntlm. The run ends with it closed
  // (http_cleanup, a cleanup hook), and the program entry closes one still
  // open before it resets the record, so that a reset never leaks the
  // socket. The FTP control connection kept between URLs is ftp_kept below.
  persistent_connection pconn;
  bool pconn_active = false;
  ftp_kept_connection ftp_kept;
};

// The run's record: one per process, living until it ends.
[[nodiscard]] run_state &current_run();
