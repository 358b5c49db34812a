// The connections one worker keeps between its retrievals: the kept-alive
// HTTP connection with the NTLM state bound to it, and the FTP control
// connection kept for the next URL of the same server and account. Each
// thread that retrieves (the program's main thread, each worker of a pool)
// has its own record, reached through current_connections(); no other
// thread ever sees it, so it needs no lock.
//   worker_connections &c = current_connections();
//   if (c.pconn_active) ... c.pconn.socket   // see register_persistent
//   c.ftp_kept.socket                        // see ftp_kept_connection
// The record closes what it still holds when its thread ends; on the main
// thread the cleanup hooks (http_cleanup, ftp_cleanup) close them first.
#pragma once

#include <string>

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

// The FTP control connection kept between the URLs that name one server
// and account (a -i list of files, say), logged in and ready for the next
// command. Meaningful only while socket >= 0. Only ftp.cpp moves it in and
// out (ftp_loop takes it for a URL of the same server and account and puts
// it back when the URL ends well); ftp_cleanup closes it.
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

struct worker_connections {
  worker_connections() = default;
  worker_connections(const worker_connections &) = delete;
  worker_connections &operator=(const worker_connections &) = delete;
  ~worker_connections(); // closes both connections if still held

  // Closes both connections (between tasks of a pool: see worker_pool).
  void close_all();

  // The HTTP connection kept alive between this worker's requests, whatever
  // URL, redirection or crawl page they are for. Only the persistent-
  // connection functions of http-header.h open or end it: register_persistent
  // takes a socket, invalidate_persistent closes it and clears both fields;
  // the HTTP transaction marks it authorized and runs the NTLM handshake in
  // pconn.ntlm.
  persistent_connection pconn;
  bool pconn_active = false;
  ftp_kept_connection ftp_kept;
  // The host key (pool_host_key) of the pool task that left them, empty
  // outside a pool.
  std::string task_host;
};

// The calling thread's record, made on first use.
[[nodiscard]] worker_connections &current_connections();
