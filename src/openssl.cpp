#include "openssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "connect.h"
#include "host.h"
#include "init.h"
#include "kelm.h"
#include "log.h"
#include "ptimer.h"
#include "utils.h"

namespace {

struct ssl_ctx_deleter {
  void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
struct ssl_deleter {
  void operator()(SSL *ssl) const { SSL_free(ssl); }
};
struct x509_deleter {
  void operator()(X509 *cert) const { X509_free(cert); }
};
struct x509_name_deleter {
  void operator()(X509_NAME *name) const { X509_NAME_free(name); }
};
struct general_names_deleter {
  void operator()(GENERAL_NAMES *names) const { GENERAL_NAMES_free(names); }
};
struct openssl_text_deleter {
  void operator()(char *text) const { OPENSSL_free(text); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_deleter>;
using ssl_ptr = std::unique_ptr<SSL, ssl_deleter>;
using x509_ptr = std::unique_ptr<X509, x509_deleter>;
using x509_name_ptr = std::unique_ptr<X509_NAME, x509_name_deleter>;
using general_names_ptr = std::unique_ptr<GENERAL_NAMES, general_names_deleter>;
using openssl_text = std::unique_ptr<char, openssl_text_deleter>;

// Owner of the process-wide context: built once under the lock (a worker
// asking meanwhile waits for it), then shared read-only by every handshake.
// key_needed_passphrase and deferred_bundle_method are written only while
// it is built, under the same lock.
std::mutex ssl_init_lock;
ssl_ctx_ptr ssl_ctx;
bool ssl_true_initialized = false;

// The context, or null before a successful ssl_init.
SSL_CTX *shared_ssl_ctx()
{
  std::lock_guard held(ssl_init_lock);
  return ssl_ctx.get();
}

// Guards the one reading of the default bundle, which the first handshake
// of any worker that needs it does.
std::mutex deferred_bundle_lock;

// The library's default trust: its hashed directory, whose files are read
// only for the issuers a chain names, and its bundle file, which the
// library would parse whole up front (about a megabyte of memory and tens
// of milliseconds for the usual system bundle). The bundle is instead read
// on the first issuer that nothing else in the store supplies, so a CA
// from the directory or from --ca-certificate never costs it.
struct lookup_method_deleter {
  void operator()(X509_LOOKUP_METHOD *m) const { X509_LOOKUP_meth_free(m); }
};
std::unique_ptr<X509_LOOKUP_METHOD, lookup_method_deleter> deferred_bundle_method;

int deferred_bundle_lookup(X509_LOOKUP *lookup, X509_LOOKUP_TYPE type, const X509_NAME *name,
                           X509_OBJECT *ret)
{
  X509_STORE *store = X509_LOOKUP_get_store(lookup);
  {
    std::lock_guard held(deferred_bundle_lock);
    if (X509_LOOKUP_get_method_data(lookup) == nullptr) {
      X509_LOOKUP_set_method_data(lookup, store); // any non-null mark: read once
      const char *file = secure_getenv(X509_get_default_cert_file_env());
      if (file == nullptr)
        file = X509_get_default_cert_file();
      ERR_set_mark();
      // A missing or partly bad bundle shows later as an unverifiable chain.
      (void)X509_load_cert_crl_file(lookup, file, X509_FILETYPE_PEM);
      ERR_pop_to_mark();
    }
  }
  if (!X509_STORE_lock(store))
    return 0;
  X509_OBJECT *found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type,
                                                       const_cast<X509_NAME *>(name));
  int ok = 0;
  // The answer is lent, as the built-in lookups do: the store keeps the
  // reference and the caller takes its own.
  if (found != nullptr && type == X509_LU_X509) {
    X509 *cert = X509_OBJECT_get0_X509(found);
    ok = X509_OBJECT_set1_X509(ret, cert);
    if (ok)
      X509_free(cert);
  } else if (found != nullptr && type == X509_LU_CRL) {
    X509_CRL *crl = X509_OBJECT_get0_X509_CRL(found);
    ok = X509_OBJECT_set1_X509_CRL(ret, crl);
    if (ok)
      X509_CRL_free(crl);
  }
  X509_STORE_unlock(store);
  return ok;
}

// Trust anchors: the default directory, the given file and directory, and
// last the deferred default bundle. False when the library refuses.
bool add_trust(SSL_CTX *ctx)
{
  X509_STORE *store = SSL_CTX_get_cert_store(ctx);
  X509_LOOKUP *dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (dir == nullptr)
    return false;
  (void)X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  if (opt.cacertificate || opt.cadirectory) {
    (void)SSL_CTX_load_verify_locations(ctx, opt.cacertificate ? opt.cacertificate->c_str() : nullptr,
                                        opt.cadirectory ? opt.cadirectory->c_str() : nullptr);
    // The certificates the user names are trusted as they are: an
    // intermediate given alone is an anchor, as curl takes it.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  }
  if (!deferred_bundle_method) {
    deferred_bundle_method.reset(X509_LOOKUP_meth_new("deferred default bundle"));
    if (!deferred_bundle_method ||
        !X509_LOOKUP_meth_set_get_by_subject(deferred_bundle_method.get(), deferred_bundle_lookup))
      return false;
  }
  return X509_STORE_add_lookup(store, deferred_bundle_method.get()) != nullptr;
}

struct tls_context;

// The path of an inner session's records: the descriptor and the outer
// session registered with it.
struct outer_link {
  int fd;
  tls_context *outer;
};

// Per-connection state registered with the descriptor; owned by the
// transport and freed by openssl_close.
struct tls_context {
  ssl_ptr conn;
  std::string last_error;
  // A fatal failure already met (an alert read ahead by the poll, or by a
  // read): the library reports a plain end of stream after it, so every
  // later read or peek returns this instead; its texts serve errstr.
  int pending_errno = 0;
  std::string pending_error;
  bool peer_alert = false; // that failure was a fatal alert from the peer
  // The server asked for a client certificate during the handshake and
  // none was configured.
  bool certificate_requested = false;
  // A session inside another one (the tunnel of an https:// proxy): its
  // records travel through the outer session, which it owns.
  std::unique_ptr<tls_context> outer;
  std::unique_ptr<outer_link> outer_path;
};

// Set by the client-certificate callback while a handshake runs; the
// library calls it only when the server asks and no certificate is set, on
// the thread that runs the handshake.
thread_local bool certificate_request_seen = false;

int note_certificate_request(SSL *, X509 **, EVP_PKEY **)
{
  certificate_request_seen = true;
  return 0; // go on without one: the server decides
}

void explain_certificate_refusal()
{
  logputs(log_normal, _("The server asked for a client certificate and refused the connection "
                        "without one; give one with --certificate.\n"));
}

// Bytes of the seed file read when the generator lacks entropy.
constexpr int seed_file_bytes = 16384;
// Size of the default seed file name buffer and of the common-name buffer.
constexpr std::size_t seed_name_size = 256;
constexpr std::size_t common_name_size = 256;

// Size of one library error text.
constexpr std::size_t error_text_size = 256;

// Calls fn with the text of every queued library error, oldest first; the
// queue is left empty.
template <typename Fn>
void drain_errors(Fn fn)
{
  while (unsigned long err = ERR_get_error()) {
    char buf[error_text_size];
    ERR_error_string_n(err, buf, sizeof buf);
    fn(static_cast<const char *>(buf));
  }
}

void print_errors()
{
  drain_errors([](const char *text) { logprintf(log_normal, _("OpenSSL: %s\n"), text); });
}

void init_prng()
{
  if (RAND_status())
    return;
  std::string file;
  if (opt.randomfile && !opt.randomfile->empty()) {
    file = *opt.randomfile;
  } else {
    char name[seed_name_size];
    if (RAND_file_name(name, sizeof name) != nullptr)
      file = name;
  }
  if (!file.empty())
    RAND_load_file(file.c_str(), seed_file_bytes);
  // The entropy-gathering daemon interface is gone from the library; the
  // system's own sources feed the generator instead.
}

int key_file_type(int type) { return type == keyfile_asn1 ? SSL_FILETYPE_ASN1 : SSL_FILETYPE_PEM; }

// Set by the passphrase callback: the key file is encrypted. Nobody sits at
// the terminal, so the load fails instead of prompting.
bool key_needed_passphrase = false;

int refuse_passphrase(char *, int, int, void *)
{
  key_needed_passphrase = true;
  return -1;
}

// The version bounds for the secureprotocol setting; false when the
// setting names a protocol that is not offered.
bool set_protocol_versions(SSL_CTX *ctx)
{
  int min_version = TLS1_2_VERSION;
  int max_version = 0; // the library's highest
  const char *refused = nullptr;
  switch (opt.secureprotocol) {
  case secure_protocol_sslv2:
    refused = "SSLv2";
    break;
  case secure_protocol_sslv3:
    refused = "SSLv3";
    break;
  // TLS 1.0 and 1.1 lack the modern ciphers and signatures; TLS 1.2 is
  // the floor.
  case secure_protocol_tlsv1:
    refused = "TLSv1";
    break;
  case secure_protocol_tlsv1_1:
    refused = "TLSv1_1";
    break;
  case secure_protocol_tlsv1_2:
    min_version = max_version = TLS1_2_VERSION;
    break;
  case secure_protocol_tlsv1_3:
    min_version = max_version = TLS1_3_VERSION;
    break;
  default: // auto, pfs
    break;
  }
  if (refused) {
    logprintf(log_normal, _("The secure protocol %s is insecure and no longer supported; use %s.\n"),
              refused, "--secure-protocol=auto");
    return false;
  }
  return SSL_CTX_set_min_proto_version(ctx, min_version) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, max_version) == 1;
}

// The library's read buffer with read-ahead: a few full records.
constexpr std::size_t tls_read_buffer_size = 64 * 1024;

// Whether a file the user named can be read; says why not, before any
// library text, which would not name the file.
bool readable_file(const char *what, const std::string &name)
{
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  logprintf(log_normal, _("Cannot read the %s %s: %s.\n"), what, quote(name), std::strerror(errno));
  return false;
}

bool readable_directory(const char *what, const std::string &name)
{
  if (access(name.c_str(), R_OK | X_OK) == 0)
    return true;
  logprintf(log_normal, _("Cannot read the %s %s: %s.\n"), what, quote(name), std::strerror(errno));
  return false;
}

// Every file and directory the TLS settings name can be read.
bool tls_files_readable()
{
  bool ok = true;
  if (opt.cacertificate)
    ok = readable_file(_("CA certificate file"), *opt.cacertificate) && ok;
  if (opt.cadirectory)
    ok = readable_directory(_("CA certificate directory"), *opt.cadirectory) && ok;
  if (opt.certificate)
    ok = readable_file(_("client certificate"), *opt.certificate) && ok;
  if (opt.privatekey && opt.privatekey != opt.certificate)
    ok = readable_file(_("private key"), *opt.privatekey) && ok;
  return ok;
}

// The private key's file and type: the privatekey settings, else the
// client certificate's, which then holds the key.
const std::string &key_file_name()
{
  return opt.privatekey ? *opt.privatekey : *opt.certificate;
}
int key_file_type_setting()
{
  return opt.privatekey ? opt.privatekeytype : opt.certificatetype;
}

// Why the private key did not load, named before the library's own lines.
void report_key_failure(bool key_from_certificate)
{
  const unsigned long err = ERR_peek_last_error();
  if (key_needed_passphrase)
    logprintf(log_normal, _("The private key %s is protected by a passphrase; give a key without one.\n"),
              quote(key_file_name()));
  else if (ERR_GET_LIB(err) == ERR_LIB_X509 && ERR_GET_REASON(err) == X509_R_KEY_VALUES_MISMATCH)
    logprintf(log_normal, _("The private key %s does not belong to the client certificate %s.\n"),
              quote_n(0, key_file_name()), quote_n(1, *opt.certificate));
  else if (key_from_certificate)
    logprintf(log_normal, _("The client certificate %s holds no private key; give the key with --private-key.\n"),
              quote(*opt.certificate));
  else
    logprintf(log_normal, _("Cannot load the private key %s.\n"), quote(key_file_name()));
}

bool load_client_certificate(SSL_CTX *ctx)
{
  const bool key_from_certificate = opt.certificate && !opt.privatekey;
  if (opt.certificate) {
    const int type = key_file_type(opt.certificatetype);
    int ok = type == SSL_FILETYPE_PEM
                 ? SSL_CTX_use_certificate_chain_file(ctx, opt.certificate->c_str())
                 : SSL_CTX_use_certificate_file(ctx, opt.certificate->c_str(), type);
    if (ok != 1) {
      logprintf(log_normal, _("Cannot load the client certificate %s.\n"), quote(*opt.certificate));
      return false;
    }
  }
  if (opt.privatekey || opt.certificate) {
    key_needed_passphrase = false;
    SSL_CTX_set_default_passwd_cb(ctx, refuse_passphrase);
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file_name().c_str(),
                                    key_file_type(key_file_type_setting())) != 1) {
      report_key_failure(key_from_certificate);
      return false;
    }
  }
  return true;
}

} // namespace

bool ssl_init()
{
  std::lock_guard held(ssl_init_lock);
  if (!ssl_true_initialized) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS |
                         OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
    ssl_true_initialized = true;
  }
  if (ssl_ctx)
    return true;

  init_prng();
  if (RAND_status() == 0) {
    logprintf(log_normal, _("Could not seed PRNG; consider using --random-file.\n"));
    print_errors();
    return false;
  }

  if (!tls_files_readable())
    return false;

  ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || !set_protocol_versions(ctx.get())) {
    print_errors();
    return false;
  }
  if (opt.secureprotocol == secure_protocol_pfs &&
      SSL_CTX_set_cipher_list(ctx.get(), "HIGH:MEDIUM:!RC4:!SRP:!PSK:!RSA:!aNULL@STRENGTH") != 1) {
    print_errors();
    return false;
  }

  // Trust anchors; the handshake never fails on the certificate, the
  // check afterwards judges the verification result.
  if (!add_trust(ctx.get())) {
    print_errors();
    return false;
  }
  ERR_clear_error(); // a missing bundle shows later as an unverifiable chain
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  if (!load_client_certificate(ctx.get())) {
    print_errors();
    return false;
  }

  SSL_CTX_set_client_cert_cb(ctx.get(), note_certificate_request);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_AUTO_RETRY |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Many servers close without a TLS close alert; the HTTP layer decides
  // from lengths whether a body is complete.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Several records per system call instead of two calls per record.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), tls_read_buffer_size);
  ssl_ctx = std::move(ctx);
  return true;
}

void ssl_cleanup()
{
  std::lock_guard held(ssl_init_lock);
  ssl_ctx.reset();
}

namespace {

// Runs one library call on the non-blocking descriptor until it completes,
// waiting for the direction the library asks for; the whole call is bounded
// by the readtimeout setting (0: no bound). Returns the call's result, or
// -1 with errno ETIMEDOUT (and *timed_out set) when the time ran out.
template <typename Call>
int run_tls_call(SSL *conn, int fd, Call call, bool *timed_out = nullptr)
{
  const double limit = opt.readtimeout;
  ptimer timer;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int ret = call();
    if (ret > 0)
      return ret;
    int err = SSL_get_error(conn, ret);
    int wait_for;
    if (err == SSL_ERROR_WANT_READ)
      wait_for = wait_for_read;
    else if (err == SSL_ERROR_WANT_WRITE)
      wait_for = wait_for_write;
    else if (err == SSL_ERROR_SYSCALL && errno == EINTR)
      continue;
    else
      return ret;
    double left = -1;
    if (limit > 0) {
      left = limit - timer.measure();
      if (left <= 0) {
        if (timed_out)
          *timed_out = true;
        errno = ETIMEDOUT;
        return -1;
      }
    }
    int ready = select_fd(fd, left, wait_for);
    if (ready == 0) {
      if (timed_out)
        *timed_out = true;
      errno = ETIMEDOUT;
      return -1;
    }
    if (ready < 0)
      return -1;
  }
}

tls_context *tls(void *ctx) { return static_cast<tls_context *>(ctx); }

// Every queued library error, joined by "; " (empty when none); the queue
// is left empty.
std::string queued_errors()
{
  std::string text;
  drain_errors([&text](const char *one) {
    if (!text.empty())
      text += "; ";
    text += one;
  });
  return text;
}

// Only a close alert (or a peer that closed without one, which the context
// lets through as one) is the end of the stream. Every other failure is an
// error with errno set, also when the library says 0: a fatal alert such as
// a TLS 1.3 server refusing the client certificate after the handshake
// must not pass for an empty answer. A fatal library error is kept for
// openssl_errstr and for every later read.
int read_result(tls_context *state, int ret)
{
  if (ret > 0)
    return ret;
  const int err = SSL_get_error(state->conn.get(), ret);
  if (err == SSL_ERROR_ZERO_RETURN)
    return 0;
  if (errno == 0)
    errno = EPROTO;
  if (err == SSL_ERROR_SSL) {
    // The session is dead; later reads must not see a clean end.
    state->pending_errno = errno;
    state->peer_alert = ERR_GET_REASON(ERR_peek_error()) >= SSL_AD_REASON_OFFSET;
    state->pending_error = queued_errors();
  }
  return -1;
}

int openssl_read(int fd, char *buf, int bufsize, void *ctx)
{
  if (int pending = tls(ctx)->pending_errno) {
    errno = pending;
    return -1;
  }
  SSL *conn = tls(ctx)->conn.get();
  return read_result(tls(ctx), run_tls_call(conn, fd, [&] { return SSL_read(conn, buf, bufsize); }));
}

int openssl_write(int fd, const char *buf, int bufsize, void *ctx)
{
  SSL *conn = tls(ctx)->conn.get();
  return run_tls_call(conn, fd, [&] { return SSL_write(conn, buf, bufsize); });
}

int openssl_poll(int fd, double timeout, int wait_for, void *ctx)
{
  SSL *conn = tls(ctx)->conn.get();
  if (SSL_pending(conn) > 0 || timeout == 0)
    return 1;
  // Records of an inner session already decrypted by the outer one.
  if (tls(ctx)->outer && (wait_for & wait_for_read) != 0 &&
      SSL_has_pending(tls(ctx)->outer->conn.get()) == 1)
    return 1;
  if ((wait_for & wait_for_read) == 0)
    return select_fd(fd, timeout, wait_for);
  // A readable socket may carry only TLS housekeeping (session tickets, key
  // updates): consume it without blocking and keep waiting, so the caller's
  // time-out holds for application data.
  ptimer timer;
  // The socket is non-blocking: look for a record first and wait only when
  // none is there, which saves a poll per record on a busy link.
  for (bool first = true;; first = false) {
    if (!first) {
      double left = timeout < 0 ? -1 : timeout - timer.measure();
      if (timeout >= 0 && left <= 0)
        return 0;
      int ready = select_fd(fd, left, wait_for);
      if (ready <= 0)
        return ready;
    }
    char byte;
    ERR_clear_error();
    int ret = SSL_peek(conn, &byte, 1);
    if (ret > 0)
      return 1;
    int err = SSL_get_error(conn, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
      continue;
    if (err != SSL_ERROR_ZERO_RETURN) {
      tls_context *state = tls(ctx);
      state->pending_errno = errno != 0 ? errno : EPROTO;
      state->peer_alert = ERR_GET_REASON(ERR_peek_error()) >= SSL_AD_REASON_OFFSET;
      state->pending_error = queued_errors();
    }
    return 1; // end of stream or an error: the read reports it
  }
}

int openssl_peek(int fd, char *buf, int bufsize, void *ctx)
{
  if (int pending = tls(ctx)->pending_errno) {
    errno = pending;
    return -1;
  }
  SSL *conn = tls(ctx)->conn.get();
  return read_result(tls(ctx), run_tls_call(conn, fd, [&] { return SSL_peek(conn, buf, bufsize); }));
}

const char *openssl_errstr(int, void *ctx)
{
  tls_context *state = tls(ctx);
  std::string text = queued_errors();
  if (text.empty()) {
    if (state->pending_error.empty())
      return nullptr;
    text = state->pending_error;
  }
  state->last_error = std::move(text);
  return state->last_error.c_str();
}

void openssl_close(int fd, void *ctx)
{
  std::unique_ptr<tls_context> owned(tls(ctx));
  SSL *conn = owned->conn.get();
  // One try each: the socket is non-blocking, nobody waits. The inner
  // session's close alert goes out through the outer one.
  SSL_shutdown(conn);
  if (owned->outer)
    SSL_shutdown(owned->outer->conn.get());
  const auto handle = reinterpret_cast<unsigned long>(conn);
  owned->conn.reset(); // the inner session before the outer one it uses
  owned.reset();
  close(fd);
  DEBUGP(("Closed %d/SSL 0x%0*lx\n", fd, 16, handle));
}

bool openssl_pending(int, void *ctx)
{
  tls_context *state = tls(ctx);
  return state->pending_errno != 0 || SSL_has_pending(state->conn.get()) == 1 ||
         (state->outer && SSL_has_pending(state->outer->conn.get()) == 1);
}

const transport openssl_transport = {openssl_read,   openssl_write, openssl_poll,   openssl_peek,
                                     openssl_errstr, openssl_close, openssl_pending};

outer_link *link_of(BIO *bio) { return static_cast<outer_link *>(BIO_get_data(bio)); }

int outer_bio_write(BIO *bio, const char *buf, int len)
{
  BIO_clear_retry_flags(bio);
  outer_link *l = link_of(bio);
  return openssl_write(l->fd, buf, len, l->outer);
}

// Never blocks when nothing is there: the inner session then waits on the
// socket itself, under its own time-out, like a session of its own.
int outer_bio_read(BIO *bio, char *buf, int len)
{
  BIO_clear_retry_flags(bio);
  outer_link *l = link_of(bio);
  if (SSL_has_pending(l->outer->conn.get()) != 1 && l->outer->pending_errno == 0 &&
      select_fd(l->fd, 0, wait_for_read) == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return openssl_read(l->fd, buf, len, l->outer);
}

long outer_bio_ctrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

struct bio_method_deleter {
  void operator()(BIO_METHOD *m) const { BIO_meth_free(m); }
};
// Made by the first tunnel of any worker, under its lock; only read after.
std::mutex outer_bio_method_lock;
std::unique_ptr<BIO_METHOD, bio_method_deleter> outer_bio_method;

// The method of the BIOs over an outer session; null when the library
// refuses.
BIO_METHOD *outer_method()
{
  std::lock_guard held(outer_bio_method_lock);
  if (!outer_bio_method) {
    outer_bio_method.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "outer TLS session"));
    if (!outer_bio_method || !BIO_meth_set_write(outer_bio_method.get(), outer_bio_write) ||
        !BIO_meth_set_read(outer_bio_method.get(), outer_bio_read) ||
        !BIO_meth_set_ctrl(outer_bio_method.get(), outer_bio_ctrl)) {
      outer_bio_method.reset();
      return nullptr;
    }
  }
  return outer_bio_method.get();
}

// A BIO over the outer session of fd; null when the library refuses.
BIO *outer_bio(outer_link *link)
{
  BIO_METHOD *method = outer_method();
  if (!method)
    return nullptr;
  BIO *bio = BIO_new(method);
  if (bio) {
    BIO_set_data(bio, link);
    BIO_set_init(bio, 1);
  }
  return bio;
}

// A failed handshake said with its reason; the descriptor gets its flags
// back.
tls_outcome handshake_failed(int fd, int fd_flags)
{
  tls_outcome failed;
  const int saved_errno = errno;
  DEBUGP(("SSL handshake failed.\n"));
  if (certificate_request_seen)
    explain_certificate_refusal();
  // A reset or a close by the peer queues no library error: say what
  // the system saw, so the failure is never without a reason.
  if (ERR_peek_error() == 0) {
    const char *why =
        saved_errno != 0 ? std::strerror(saved_errno) : _("connection closed by the peer");
    logprintf(log_normal, _("TLS handshake failed: %s.\n"), why);
    failed.error = std::string(_("TLS handshake failed: ")) + why;
  }
  print_errors();
  if (fd_flags >= 0)
    fcntl(fd, F_SETFL, fd_flags); // the caller gets the descriptor back as it was
  return failed;
}

// Connects the session to fd: directly, or, when fd already speaks TLS
// (to an https:// proxy), through that session by *link.
bool attach_session(SSL *conn, int fd, std::unique_ptr<outer_link> *link)
{
  if (fd_plain_p(fd))
    return SSL_set_fd(conn, fd) == 1;
  *link = std::make_unique<outer_link>(outer_link{fd, tls(fd_transport_context(fd))});
  BIO *bio = outer_bio(link->get());
  if (!bio)
    return false;
  SSL_set_bio(conn, bio, bio);
  return true;
}

} // namespace

tls_outcome ssl_connect_kelm(int fd, const char *host)
{
  DEBUGP(("Initiating SSL handshake.\n"));
  // Only after a successful ssl_init: a caller bug, not a run-time state.
  SSL_CTX *shared_ctx = shared_ssl_ctx();
  if (!shared_ctx)
    internal_error("TLS handshake without a context");
  const int fd_flags = fcntl(fd, F_GETFL);

  ERR_clear_error();
  certificate_request_seen = false;
  ssl_ptr conn(SSL_new(shared_ctx));
  if (!conn)
    return handshake_failed(fd, fd_flags);
  if (!is_valid_ip_address(host) && SSL_set_tlsext_host_name(conn.get(), host) != 1) {
    DEBUGP(("Failed to set TLS server-name indication."));
    return handshake_failed(fd, fd_flags);
  }
  // The descriptor stays non-blocking: every TLS call waits with poll under
  // the read time-out instead of blocking in the library.
  if (fd_flags < 0 || fcntl(fd, F_SETFL, fd_flags | O_NONBLOCK) != 0)
    return handshake_failed(fd, fd_flags);
  std::unique_ptr<outer_link> link;
  if (!attach_session(conn.get(), fd, &link))
    return handshake_failed(fd, fd_flags);
  SSL_set_connect_state(conn.get());
  // A peer that closes during the handshake is an error the library
  // reports; only afterwards does a missing close alert pass as the end.
  SSL_clear_options(conn.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);

  bool timed_out = false;
  SSL *raw = conn.get();
  int ret = run_tls_call(raw, fd, [raw] { return SSL_connect(raw); }, &timed_out);
  if (timed_out) {
    DEBUGP(("SSL handshake timed out.\n"));
    ERR_clear_error();
    fcntl(fd, F_SETFL, fd_flags);
    return {};
  }
  if (ret <= 0 || !SSL_is_init_finished(raw))
    return handshake_failed(fd, fd_flags);

  SSL_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  auto ctx = std::make_unique<tls_context>();
  ctx->conn = std::move(conn);
  ctx->certificate_requested = certificate_request_seen;
  if (link) {
    // The inner session takes the outer one over; the link lives as long.
    ctx->outer.reset(link->outer);
    ctx->outer_path = std::move(link);
  }
  fd_register_transport(fd, &openssl_transport, ctx.release());
  DEBUGP(("Handshake successful; connected socket %d to SSL handle 0x%0*lx\n", fd, 16,
          reinterpret_cast<unsigned long>(raw)));
  return {.ok = true, .error = {}};
}

bool ssl_certificate_refused(int fd)
{
  if (fd_plain_p(fd))
    return false;
  const auto *state = static_cast<const tls_context *>(fd_transport_context(fd));
  if (state == nullptr || !state->certificate_requested || state->pending_errno == 0 ||
      !state->peer_alert)
    return false;
  explain_certificate_refusal();
  return true;
}

namespace {

// Whether a common name matches host: equal ignoring ASCII case, or a "*."
// prefix standing for exactly one non-empty leftmost label. Partial
// wildcards ("w*.example.com") only match literally.
bool pattern_match(std::string_view pattern, std::string_view host)
{
  if (pattern.size() > 2 && pattern.substr(0, 2) == "*.") {
    std::size_t dot = host.find('.');
    if (dot == 0 || dot == std::string_view::npos)
      return false;
    return ascii::equal_nocase(pattern.substr(1), host.substr(dot));
  }
  return ascii::equal_nocase(pattern, host);
}

// Whether the certificate names any subject alternative name of type.
bool has_alt_name_of_type(X509 *cert, int type)
{
  general_names_ptr names(static_cast<GENERAL_NAMES *>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names)
    return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i)
    if (sk_GENERAL_NAME_value(names.get(), i)->type == type)
      return true;
  return false;
}

// At most this many alternative names are listed in a report; a
// certificate may carry thousands.
constexpr int max_listed_alt_names = 16;

// The certificate's DNS and IP alternative names as "DNS:a, IP:1.2.3.4",
// escaped for the log; empty when it has none.
std::string alt_names_text(X509 *cert)
{
  general_names_ptr names(static_cast<GENERAL_NAMES *>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  std::string out;
  int listed = 0;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
    std::string entry;
    if (name->type == GEN_DNS) {
      const ASN1_STRING *dns = name->d.dNSName;
      entry = "DNS:" + std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(dns)),
                                   static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING *ip = name->d.iPAddress;
      const int len = ASN1_STRING_length(ip);
      char text[INET6_ADDRSTRLEN] = "?";
      if (len == 4 || len == 16)
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text, sizeof text);
      entry = std::string("IP:") + text;
    } else {
      continue;
    }
    if (++listed > max_listed_alt_names) {
      out += ", ...";
      break;
    }
    if (!out.empty())
      out += ", ";
    out += escnonprint(entry.c_str());
  }
  return out;
}

// Logs that no alternative name matches host, with the names it was
// matched against; returns the failure as the report words it.
std::string log_alt_name_mismatch(const char *severity, const char *host, const std::string &names)
{
  logprintf(log_normal,
            _("%s: no certificate subject alternative name matches\n\trequested host name %s.\n"),
            severity, quote(host));
  logprintf(log_normal, _("\tThe certificate's alternative names: %s.\n"), names.c_str());
  return std::string(_("no certificate subject alternative name matches ")) + host;
}

// The verification result line below the "cannot verify" message.
const char *verify_result_text(long result)
{
  switch (result) {
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    return _("  Unable to locally verify the issuer's authority.\n");
  case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
  case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    return _("  Self-signed certificate encountered.\n");
  case X509_V_ERR_CERT_NOT_YET_VALID:
    return _("  Issued certificate not yet valid.\n");
  case X509_V_ERR_CERT_HAS_EXPIRED:
    return _("  Issued certificate has expired.\n");
  default:
    return nullptr;
  }
}

// The library's host check against the subject's first common name alone.
// The library would try every common name of the subject; the report names
// the first, so a match must be that one. Only called when the certificate
// has no DNS alternative name (the library then looks at the subject).
bool first_common_name_matches(X509 *cert, const char *host)
{
  X509_NAME *subject = X509_get_subject_name(cert);
  const int first = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (first < 0)
    return false;
  constexpr unsigned int flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  if (X509_NAME_get_index_by_NID(subject, NID_commonName, first) < 0)
    return X509_check_host(cert, host, 0, flags, nullptr) == 1;
  x509_ptr copy(X509_dup(cert));
  x509_name_ptr only_first(X509_NAME_new());
  if (!copy || !only_first ||
      X509_NAME_add_entry(only_first.get(), X509_NAME_get_entry(subject, first), -1, 0) != 1 ||
      X509_set_subject_name(copy.get(), only_first.get()) != 1)
    return false;
  return X509_check_host(copy.get(), host, 0, flags, nullptr) == 1;
}

// Checks the host against the common name (used when no alternative name
// of the relevant type exists); logs a problem and returns it, with the
// report's text when the problem has one.
tls_outcome check_common_name(X509 *cert, const char *host, bool numeric, const char *severity)
{
  X509_NAME *subject = X509_get_subject_name(cert);
  char common_name[common_name_size] = "";
  X509_NAME_get_text_by_NID(subject, NID_commonName, common_name, sizeof common_name);

  // A common name with an embedded NUL may show a harmless prefix.
  bool embedded_nul = false;
  int last = -1;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;)
    last = i;
  if (last >= 0) {
    const ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
    const int len = ASN1_STRING_length(data);
    embedded_nul = std::memchr(ASN1_STRING_get0_data(data), '\0', static_cast<std::size_t>(len)) != nullptr;
  }

  bool matched;
  if (numeric)
    matched = ascii::equal_nocase(common_name, host);
  else
    matched = first_common_name_matches(cert, host);

  if (!matched && !(embedded_nul && pattern_match(common_name, host))) {
    // The common name stands in only for alternative names of the host's
    // kind; those of the other kind are what the certificate names.
    if (std::string names = alt_names_text(cert); !names.empty())
      return {.ok = false, .error = log_alt_name_mismatch(severity, host, names)};
    logprintf(log_normal,
              _("    %s: certificate common name %s doesn't match requested host name %s.\n"),
              severity, quote_n(0, common_name), quote_n(1, host));
    return {};
  }
  if (embedded_nul) {
    logprintf(log_normal,
              _("    %s: certificate common name is invalid (contains a NUL character).\n"
                "    This may be an indication that the host is not who it claims to be\n"
                "    (that is, it is not the real %s).\n"),
              severity, quote(host));
    return {};
  }
  return {.ok = true, .error = {}};
}

} // namespace

tls_outcome ssl_check_certificate(int fd, const char *host)
{
  const char *severity = opt.checkcertificate ? _("ERROR") : _("WARNING");
  auto *ctx = static_cast<tls_context *>(fd_transport_context(fd));
  // Without a handshake there is no TLS at all: going on would send the
  // request in the clear, whatever checkcertificate says.
  if (ctx == nullptr)
    internal_error("certificate check on a descriptor without TLS");
  SSL *conn = ctx->conn.get();
  bool success = true;
  std::string error; // the first problem the report records

  x509_ptr cert(SSL_get1_peer_certificate(conn));
  if (!cert) {
    logprintf(log_normal, _("%s: No certificate presented by %s.\n"), severity, escnonprint(host));
    success = false;
  } else {
    openssl_text issuer(X509_NAME_oneline(X509_get_issuer_name(cert.get()), nullptr, 0));
    if (opt.debug) {
      openssl_text subject(X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0));
      debug_logprintf("certificate:\n  subject: %s\n  issuer:  %s\n",
                      escnonprint(subject ? subject.get() : ""), escnonprint(issuer ? issuer.get() : ""));
    }

    const long vresult = SSL_get_verify_result(conn);
    if (vresult != X509_V_OK) {
      logprintf(log_normal, _("%s: cannot verify %s's certificate, issued by %s:\n"), severity,
                escnonprint(host), quote(issuer ? issuer.get() : ""));
      if (const char *line = verify_result_text(vresult))
        logputs(log_normal, line);
      else
        logprintf(log_normal, "  %s\n", X509_verify_cert_error_string(vresult));
      error = std::string(_("cannot verify the certificate: ")) +
              X509_verify_cert_error_string(vresult);
      success = false;
    }

    // Alternative names of the host's kind come first; the common name
    // counts only when there are none.
    const bool numeric = is_valid_ip_address(host);
    if (has_alt_name_of_type(cert.get(), numeric ? GEN_IPADD : GEN_DNS)) {
      const int match =
          numeric ? X509_check_ip_asc(cert.get(), host, 0)
                  : X509_check_host(cert.get(), host, 0,
                                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                        X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                                    nullptr);
      if (match != 1) {
        std::string mismatch = log_alt_name_mismatch(severity, host, alt_names_text(cert.get()));
        if (error.empty())
          error = std::move(mismatch);
        success = false;
      }
    } else if (tls_outcome name = check_common_name(cert.get(), host, numeric, severity);
               !name.ok) {
      if (error.empty())
        error = std::move(name.error);
      success = false;
    }

    if (success)
      DEBUGP(("X509 certificate successfully verified and matches host %s\n", escnonprint(host)));
  }

  if (opt.checkcertificate && !success)
    logprintf(log_normal, _("To connect to %s insecurely, use `--no-check-certificate'.\n"),
              escnonprint(host));
  ERR_clear_error();
  return {.ok = opt.checkcertificate ? success : true, .error = std::move(error)};
}
