// TLS for HTTPS: one process-wide client context built from the settings on
// the first HTTPS connection, the handshake (with server name indication)
// on a connected descriptor, and the certificate report. After a handshake
// the descriptor's I/O goes through the TLS transport of the fd_* layer.
// Owner: the client context; thread-safe: built once under its lock (the
// workers asking meanwhile wait), then shared read-only by every handshake.
//   if (ssl_init() && ssl_connect_kelm(fd, host).ok && ssl_check_certificate(fd, host).ok) ...
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>

// A message digest context (MD5 for Digest authentication, SHA-1 for WARC
// digests), freed with its owner.
struct md_ctx_deleter {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_deleter>;

// Builds the context unless it exists; true when one exists afterwards.
// Failures (unsupported protocol setting, unreadable client certificate or
// key, an encrypted key) are logged with the library's errors.
[[nodiscard]] bool ssl_init();

// The outcome of a handshake or a certificate check. Problems are logged
// here; the protocol code records `error` in its report.
struct tls_outcome {
  bool ok = false;
  // The first problem as the report words it; empty when there is none to
  // record. A certificate problem that was only warned of leaves it too.
  std::string error;
};

// Handshake on a connected descriptor within the readtimeout setting; on
// success fd is registered with the TLS transport and fd_close ends the TLS
// session and the descriptor. On failure fd stays open and unregistered:
// the caller closes it. Only after a successful ssl_init (aborts otherwise).
[[nodiscard]] tls_outcome ssl_connect_kelm(int fd, const char *host);

// Checks the peer certificate of a descriptor that passed ssl_connect_kelm
// (aborts for any other descriptor) against host and logs every problem
// (ERROR or WARNING by the checkcertificate setting). False only when
// checkcertificate is on and a problem was found.
[[nodiscard]] tls_outcome ssl_check_certificate(int fd, const char *host);

// Whether the TLS session on fd ended with a fatal alert after the server
// asked for a client certificate that was not configured (TLS 1.3 servers
// judge it after the handshake); says so in the log when it did.
[[nodiscard]] bool ssl_certificate_refused(int fd);

// Frees the context; the next ssl_init builds it again from the settings.
void ssl_cleanup();
