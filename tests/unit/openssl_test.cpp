/*
 * Drives the TLS layer from building its context through handshake, certificate check, reads,
 * writes and close, mostly against live peers. A certificate authority and a set of certificates
 * are made once and kept in memory and on disk. A tls_peer forks a child that serves one
 * connection with one of them and reports the negotiated version, or the step that failed, as its
 * exit status. Tests fill in the shared startup_options before ssl_init, and call ssl_cleanup
 * before trying other settings. They then connect, shake hands, and compare results, log text and
 * peer status.
 */
#include "openssl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tools/net_test_support.h"
#include "connect.h"
#include "init.h"

namespace {

// As in the program: a peer that went away is an error result, not a signal.
const bool sigpipe_ignored = (signal(SIGPIPE, SIG_IGN), true);

using net_test::log_capture;
using net_test::loopback;

// ---- certificates made for the tests ----

struct pkey_deleter {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_deleter {
  void operator()(X509 *c) const { X509_free(c); }
};
struct bio_deleter {
  // Freeing a file BIO also closes its file, which flushes what was written. The files made below
  // are therefore complete once the functions holding these pointers return.
  void operator()(BIO *b) const { BIO_free(b); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;
using x509_ptr = std::unique_ptr<X509, x509_deleter>;
using bio_ptr = std::unique_ptr<BIO, bio_deleter>;

// One key pair and its certificate. Forked peers use the objects in memory, while the client
// settings take the PEM paths.
struct identity {
  pkey_ptr key;
  x509_ptr cert;
  std::string cert_file; // PEM
  std::string key_file;  // PEM
};

// Validity counts in days from the moment of creation: -30 and -1 make a certificate that ran out
// yesterday, 2 and 30 one that starts in two days.
struct cert_spec {
  std::string common_name; // may hold a NUL
  std::vector<std::string> alt_names; // "DNS:..." / "IP:..."
  long not_before_days = -1;
  long not_after_days = 30;
  bool ca = false;
  std::string last_common_name{}; // a second common name after the first
};

// Takes the value in OpenSSL's configuration syntax, such as "CA:FALSE". A failed ASSERT returns
// from this helper only: the failure is recorded, but make_identity carries on.
void add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  // The certificate stores its own copy, so ours is freed right after; -1 appends it behind the
  // extensions already there.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signed by issuer, or self-signed when issuer is null.
void make_identity(identity &out, const cert_spec &spec, const identity *issuer)
{
  out.key.reset(EVP_EC_gen("P-256"));
  ASSERT_TRUE(out.key);
  out.cert.reset(X509_new());
  X509 *c = out.cert.get();
  // Static, so each certificate made in this process gets a different serial number, as
  // certificates from one issuer must.
  static long serial = 1;
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // The offset is in seconds: -1 day becomes -86400, and the certificate is already valid even if
  // clocks differ a little.
  X509_gmtime_adj(X509_getm_notBefore(c), spec.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), spec.not_after_days * 86400);
  X509_set_pubkey(c, out.key.get());
  X509_NAME *name = X509_get_subject_name(c);
  // The explicit length carries a name past an embedded NUL. The cn_nul name is 9 bytes of
  // localhost, the NUL and 10 more bytes, 20 in all; a length of -1 would stop after localhost.
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(spec.common_name.data()),
                             static_cast<int>(spec.common_name.size()), -1, 0);
  // Added at the end of the subject, so the name from common_name stays the first one.
  if (!spec.last_common_name.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(spec.last_common_name.c_str()),
                               -1, -1, 0);
  // A self-signed certificate is its own issuer. Its subject is copied as the issuer name in the
  // next step, so the subject has to be complete by now.
  X509 *issuer_cert = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
  add_extension(c, issuer_cert, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (!spec.alt_names.empty()) {
    std::string list;
    for (const std::string &n : spec.alt_names)
      list += (list.empty() ? "" : ",") + n;
    add_extension(c, issuer_cert, NID_subject_alt_name, list);
  }
  // Signing comes last because the signature covers all the fields set above; a later change would
  // invalidate it. The call returns the signature's size, or 0 on failure.
  ASSERT_GT(X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()), 0);
}

// Writes the certificate and its key next to each other and records both paths in the identity.
// The key is stored without a cipher, so it loads without a passphrase.
void write_pem(identity &id, const std::string &base)
{
  id.cert_file = base + ".pem";
  id.key_file = base + ".key";
  bio_ptr cb(BIO_new_file(id.cert_file.c_str(), "w"));
  PEM_write_bio_X509(cb.get(), id.cert.get());
  bio_ptr kb(BIO_new_file(id.key_file.c_str(), "w"));
  PEM_write_bio_PrivateKey(kb.get(), id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
}

// The paths held here and in ids all lie inside dir, so they are of use only while this object
// lives.
struct fixtures {
  net_test::temp_dir dir;
  std::map<std::string, identity> ids;
  std::string combined_pem;  // client certificate and key in one file
  std::string client_der;    // client certificate, DER
  std::string client_key_der;
  std::string encrypted_key; // client key under a passphrase

  // Uses at(), so a misspelt name throws instead of quietly adding an empty identity.
  const identity &operator[](const std::string &name) const { return ids.at(name); }
};

// Filled by the first suite set-up and then kept for the tests that follow. Peers are forked
// later, so they inherit the keys and certificates without reading a file.
std::unique_ptr<fixtures> fx;

void build_fixtures()
{
  fx = std::make_unique<fixtures>();
  // Makes one identity, stores it under its name and writes its PEM files. An issuer is looked up
  // by name, so "ca" has to be made before the certificates it signs.
  auto make = [](const std::string &name, const cert_spec &spec, const char *issuer) {
    identity &id = fx->ids[name];
    make_identity(id, spec, issuer ? &fx->ids.at(issuer) : nullptr);
    write_pem(id, fx->dir.file(name.c_str()));
  };
  make("ca", {"Kelm Test CA", {}, -1, 365, true}, nullptr);
  make("good", {"localhost", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}}, "ca");
  make("self", {"localhost", {"DNS:localhost"}}, nullptr);
  make("expired", {"localhost", {"DNS:localhost"}, -30, -1}, "ca");
  make("future", {"localhost", {"DNS:localhost"}, 2, 30}, "ca");
  make("wrong_host", {"localhost", {"DNS:example.invalid"}}, "ca");
  make("wildcard", {"*.example.test", {"DNS:*.example.test"}}, "ca");
  make("partial_wildcard", {"w*.example.test", {"DNS:w*.example.test"}}, "ca");
  make("cn_only", {"localhost", {}}, "ca");
  make("dns_alt_cn_ip", {"127.0.0.1", {"DNS:localhost"}}, "ca");
  make("cn_nul", {std::string("localhost\0.evil.test", 20), {}}, "ca");
  make("two_cn_first_other", {"other.test", {}, -1, 30, false, "localhost"}, "ca");
  make("two_cn_first_host", {"localhost", {}, -1, 30, false, "other.test"}, "ca");
  make("expired_wrong_host", {"example.invalid", {"DNS:example.invalid"}, -30, -1}, "ca");
  make("client", {"Kelm Test Client", {}}, "ca");

  const identity &client = fx->ids.at("client");
  fx->combined_pem = fx->dir.file("combined.pem");
  // Certificate first, then key: one file that can serve as the certificate setting when no
  // separate key is given.
  net_test::write_file(fx->combined_pem,
                       net_test::read_file(client.cert_file) + net_test::read_file(client.key_file));
  fx->client_der = fx->dir.file("client.der");
  fx->client_key_der = fx->dir.file("client-key.der");
  bio_ptr cd(BIO_new_file(fx->client_der.c_str(), "wb"));
  i2d_X509_bio(cd.get(), client.cert.get());
  bio_ptr kd(BIO_new_file(fx->client_key_der.c_str(), "wb"));
  i2d_PrivateKey_bio(kd.get(), client.key.get());
  fx->encrypted_key = fx->dir.file("encrypted.key");
  bio_ptr ek(BIO_new_file(fx->encrypted_key.c_str(), "w"));
  // With neither a key buffer nor a callback, OpenSSL reads the last argument as a NUL-terminated
  // passphrase. It is a void pointer, hence the writable array.
  char pass[] = "secret";
  PEM_write_bio_PrivateKey(ek.get(), client.key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                           pass);
}

// ---- a TLS peer in a child process ----

enum class peer_mode {
  answer,       // handshake, read a request head, send a fixed answer
  silent,       // handshake, then say nothing until the client leaves
  plain_text,   // no TLS at all: an HTTP error line
};

// The defaults give a peer that shows the "good" certificate, asks for none from the client and
// answers one request.
struct peer_options {
  const char *identity = "good";
  peer_mode mode = peer_mode::answer;
  bool require_client_cert = false;
  // Zero in both bounds leaves the versions to the library. Setting either one also lowers the
  // peer's security level in run_peer.
  int min_version = 0;
  int max_version = 0;
};

// An array rather than a pointer, so sizeof gives its length; one is taken off when sending, to
// leave out the terminating NUL.
constexpr const char peer_answer[] = "HTTP/1.0 200 OK\r\n\r\nhello over tls";

// Exit status of the peer: 10 + the low byte of the negotiated version
// (13: TLS 1.2, 14: TLS 1.3) on success, small numbers for its failures.
[[noreturn]] void run_peer(int listen_fd, const peer_options &po)
{
  alarm(60); // never outlive a broken test
  int fd = accept(listen_fd, nullptr, nullptr);
  if (fd < 0)
    _exit(1);
  if (po.mode == peer_mode::plain_text) {
    const char text[] = "HTTP/1.0 400 Bad Request\r\n\r\nnot tls\n";
    (void)!write(fd, text, sizeof text - 1);
    // Reads on until the client leaves. Closing while the client's hello is still unread could
    // reset the connection and throw away the text just sent.
    char buf[1024];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    _exit(0);
  }
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  const identity &id = (*fx)[po.identity];
  if (SSL_CTX_use_certificate(ctx, id.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, id.key.get()) != 1)
    _exit(2);
  // OpenSSL 3 allows TLS 1.1 only at security level 0. Without this the TLS 1.1 case would fail
  // because of the peer's own library, and would prove nothing about the client's setting.
  if (po.min_version || po.max_version) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, po.min_version);
    SSL_CTX_set_max_proto_version(ctx, po.max_version);
  }
  // The test authority goes into the peer's trust store so that it can verify the client
  // certificate. The second flag turns a missing certificate into a failed handshake; without it
  // the peer would only ask.
  if (po.require_client_cert) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), (*fx)["ca"].cert.get());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // A refused client certificate or a version without overlap ends here, and tests expect status 3
  // for it.
  if (SSL_accept(ssl) != 1)
    _exit(3);
  // TLS 1.2 is 0x0303, so its low byte 3 gives 13; TLS 1.3 is 0x0304 and gives 14.
  const int status = 10 + (SSL_version(ssl) & 0xff);
  char buf[4096];
  std::string head;
  if (po.mode == peer_mode::answer) {
    int n;
    while (head.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
      head.append(buf, static_cast<std::size_t>(n));
    // The client may have left already, as in the protocol test, which closes without reading.
    // SIGPIPE is still ignored after the fork, so a failed write does not kill the peer and the
    // version is still reported.
    SSL_write(ssl, peer_answer, sizeof peer_answer - 1);
    // Sends the close alert, which lets the client's last read return 0 rather than an error.
    SSL_shutdown(ssl);
  } else {
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  }
  close(fd);
  // _exit skips the exit handlers and static destructors inherited from the test process, the one
  // for the shared fixtures among them.
  _exit(status);
}

// The socket listens before the fork, so a client can connect as soon as the constructor returns,
// even if the child has not reached accept yet. The child serves a single connection; a second
// handshake needs a new peer.
class tls_peer {
public:
  explicit tls_peer(const peer_options &po) : l_(net_test::listen_on(AF_INET))
  {
    pid_ = fork();
    if (pid_ == 0)
      run_peer(l_.fd.get(), po);
    l_.fd.reset(); // the child accepts; our copy would keep the port open
  }
  tls_peer(const tls_peer &) = delete;
  tls_peer &operator=(const tls_peer &) = delete;
  ~tls_peer()
  {
    if (pid_ > 0)
      kill(pid_, SIGKILL); // a test that stopped early leaves the peer waiting
    (void)finish();
  }

  int port() const { return l_.port; }
  // Waits for the peer to end; its exit status.
  int finish()
  {
    // The child is reaped once. With pid_ at -1, later calls, the destructor's included, return
    // the stored status and neither signal nor wait for a process number that may have been
    // reused.
    if (pid_ > 0) {
      int st = 0;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      // A peer ended by a signal, its own alarm included, gives -1, which matches no status the
      // tests expect.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid_ = -1;
    }
    return status_;
  }

private:
  net_test::listener l_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Each test starts without a TLS context and with fresh options that trust the test authority.
// ssl_init is left to the test, so that it can change settings before the context is built.
class tls : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // Set-up runs again when the suite is repeated within one process; the certificates from the
    // first run are kept.
    if (!fx)
      build_fixtures();
  }
  void SetUp() override
  {
    ssl_cleanup();
    startup_options() = options{};
    startup_options().verbose = 1;
    startup_options().readtimeout = 30;
    startup_options().checkcertificate = true;
    startup_options().cacertificate = (*fx)["ca"].cert_file;
  }
  void TearDown() override
  {
    ssl_cleanup();
    startup_options() = options{};
  }

  // Connects to the peer and runs the handshake; the descriptor, or -1.
  static int handshake(const tls_peer &peer, const char *host)
  {
    int fd = connect_to_ip(loopback(AF_INET), peer.port(), nullptr);
    if (fd < 0)
      return -1;
    if (!ssl_connect_kelm(fd, host).ok) {
      // A failed handshake closes the descriptor here, so the caller has one to close only when
      // the result is not -1.
      fd_close(fd);
      return -1;
    }
    return fd;
  }
};

// trust_ca decides whether the authority's file is configured and check whether the certificate
// option is on. The log text is compared as a whole, so an empty string demands silence.
struct check_case {
  const char *name;
  const char *identity;
  const char *host;
  bool trust_ca;
  bool check;
  bool result;
  std::string log;
};

// Objects in one file are initialised in order, so these strings must stay above check_cases,
// which copies them. The case itself puts ERROR in front when checking is on and WARNING when it
// is off.
const std::string untrusted_lines = "cannot verify localhost's certificate, issued by '/CN=Kelm Test CA':\n"
                                    "  Unable to locally verify the issuer's authority.\n";
// Expected once, after the last error, however many problems there are. Cases that only warn go
// without it.
const std::string advice_localhost =
    "To connect to localhost insecurely, use `--no-check-certificate'.\n";

const check_case check_cases[] = {
  {"ca_signed_name", "good", "localhost", true, true, true, ""},
  {"ca_signed_upper_case_name", "good", "LOCALHOST", true, true, true, ""},
  {"ip_alt_name_v4", "good", "127.0.0.1", true, true, true, ""},
  {"ip_alt_name_v6", "good", "::1", true, true, true, ""},
  {"untrusted_issuer", "good", "localhost", false, true, false,
   "ERROR: " + untrusted_lines + advice_localhost},
  {"untrusted_issuer_only_warns", "good", "localhost", false, false, true,
   "WARNING: " + untrusted_lines},
  {"self_signed", "self", "localhost", true, true, false,
   "ERROR: cannot verify localhost's certificate, issued by '/CN=localhost':\n"
   "  Self-signed certificate encountered.\n" + advice_localhost},
  {"expired", "expired", "localhost", true, true, false,
   "ERROR: cannot verify localhost's certificate, issued by '/CN=Kelm Test CA':\n"
   "  Issued certificate has expired.\n" + advice_localhost},
  {"expired_only_warns", "expired", "localhost", true, false, true,
   "WARNING: cannot verify localhost's certificate, issued by '/CN=Kelm Test CA':\n"
   "  Issued certificate has expired.\n"},
  {"not_yet_valid", "future", "localhost", true, true, false,
   "ERROR: cannot verify localhost's certificate, issued by '/CN=Kelm Test CA':\n"
   "  Issued certificate not yet valid.\n" + advice_localhost},
  {"alt_names_win_over_matching_common_name", "wrong_host", "localhost", true, true, false,
   "ERROR: no certificate subject alternative name matches\n\trequested host name 'localhost'.\n"
   "\tThe certificate's alternative names: DNS:example.invalid.\n" +
       advice_localhost},
  {"wildcard_one_label", "wildcard", "www.example.test", true, true, true, ""},
  {"wildcard_any_case", "wildcard", "WWW.Example.TEST", true, true, true, ""},
  {"wildcard_not_two_labels", "wildcard", "a.b.example.test", true, true, false,
   "ERROR: no certificate subject alternative name matches\n\trequested host name "
   "'a.b.example.test'.\n\tThe certificate's alternative names: DNS:*.example.test.\n"
   "To connect to a.b.example.test insecurely, use `--no-check-certificate'.\n"},
  {"wildcard_not_bare_domain", "wildcard", "example.test", true, true, false,
   "ERROR: no certificate subject alternative name matches\n\trequested host name "
   "'example.test'.\n\tThe certificate's alternative names: DNS:*.example.test.\n"
   "To connect to example.test insecurely, use `--no-check-certificate'.\n"},
  {"partial_wildcard_refused", "partial_wildcard", "www.example.test", true, true, false,
   "ERROR: no certificate subject alternative name matches\n\trequested host name "
   "'www.example.test'.\n\tThe certificate's alternative names: DNS:w*.example.test.\n"
   "To connect to www.example.test insecurely, use `--no-check-certificate'.\n"},
  {"common_name_only", "cn_only", "localhost", true, true, true, ""},
  {"common_name_mismatch", "cn_only", "other.test", true, true, false,
   "    ERROR: certificate common name 'localhost' doesn't match requested host name "
   "'other.test'.\n"
   "To connect to other.test insecurely, use `--no-check-certificate'.\n"},
  // Only the first common name counts, the one the report names.
  {"regression_second_common_name_is_not_a_match", "two_cn_first_other", "localhost", true, true,
   false,
   "    ERROR: certificate common name 'other.test' doesn't match requested host name "
   "'localhost'.\n" + advice_localhost},
  {"first_of_two_common_names_matches", "two_cn_first_host", "localhost", true, true, true, ""},
  {"numeric_host_falls_back_to_common_name", "dns_alt_cn_ip", "127.0.0.1", true, true, true, ""},
  {"common_name_with_nul", "cn_nul", "localhost", true, true, false,
   "    ERROR: certificate common name is invalid (contains a NUL character).\n"
   "    This may be an indication that the host is not who it claims to be\n"
   "    (that is, it is not the real 'localhost').\n" + advice_localhost},
  {"every_problem_reported_once_advised", "expired_wrong_host", "localhost", true, true, false,
   "ERROR: cannot verify localhost's certificate, issued by '/CN=Kelm Test CA':\n"
   "  Issued certificate has expired.\n"
   "ERROR: no certificate subject alternative name matches\n\trequested host name 'localhost'.\n"
   "\tThe certificate's alternative names: DNS:example.invalid.\n" +
       advice_localhost},
};

TEST_F(tls, certificate_report)
{
  for (const auto &c : check_cases) {
    SCOPED_TRACE(c.name);
    // The context is dropped and built anew for each case, because the trusted authority differs
    // between them.
    ssl_cleanup();
    startup_options().checkcertificate = c.check;
    startup_options().cacertificate = c.trust_ca ? std::optional<std::string>((*fx)["ca"].cert_file) : std::nullopt;
    ASSERT_TRUE(ssl_init());
    peer_options po;
    po.identity = c.identity;
    tls_peer peer(po);
    int fd = handshake(peer, c.host);
    // The handshake has to succeed even for a bad certificate, since the verdict is left to
    // ssl_check_certificate. That is also what makes the cases that only warn possible.
    ASSERT_GE(fd, 0);
    // Capture begins after the handshake, so the exact comparison below sees the certificate
    // report alone.
    log_capture log;
    EXPECT_EQ(ssl_check_certificate(fd, c.host).ok, c.result);
    EXPECT_EQ(log.text(), c.log);
    fd_close(fd);
  }
}

TEST_F(tls, numeric_host_with_dns_alt_names_checks_the_common_name)
{
  // "good" has IP entries; "self" has only a DNS entry and CN localhost.
  startup_options().checkcertificate = true;
  startup_options().cacertificate.reset();
  ASSERT_TRUE(ssl_init());
  peer_options po;
  po.identity = "self";
  tls_peer peer(po);
  int fd = handshake(peer, "127.0.0.1");
  ASSERT_GE(fd, 0);
  log_capture log;
  // Two things are wrong here: the certificate is self-signed, and neither its DNS entry nor its
  // common name, both localhost, equals 127.0.0.1. The log must show the name mismatch too, while
  // error keeps only the first problem.
  const tls_outcome check = ssl_check_certificate(fd, "127.0.0.1");
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.error, "cannot verify the certificate: self-signed certificate")
      << "the first problem is the one the report records";
  // The report names the alternative names, which the common name stands in for.
  EXPECT_NE(log.text().find("ERROR: no certificate subject alternative name matches\n"
                            "\trequested host name '127.0.0.1'.\n"
                            "\tThe certificate's alternative names: DNS:localhost.\n"),
            std::string::npos)
      << log.text();
  fd_close(fd);
}

TEST_F(tls, data_goes_through_the_tls_transport)
{
  ASSERT_TRUE(ssl_init());
  tls_peer peer(peer_options{});
  // Turned on before the handshake, because the messages looked for here and after the close are
  // debug output.
  startup_options().debug = true;
  log_capture log;
  int fd = handshake(peer, "localhost");
  ASSERT_GE(fd, 0);
  EXPECT_NE(log.text().find("Handshake successful; connected socket " + std::to_string(fd) +
                            " to SSL handle 0x"),
            std::string::npos)
      << log.text();
  EXPECT_NE(fd_transport_context(fd), nullptr);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_GT(fd_write(fd, request.data(), static_cast<int>(request.size()), -1), 0);
  char buf[256];
  // Peeking may give fewer than the 4 bytes asked for, so only n are compared. It must not consume
  // them: the reads below still have to return the whole answer from its first byte.
  int n = fd_peek(fd, buf, 4, -1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), std::string(peer_answer, static_cast<std::size_t>(n)));
  std::string got;
  while ((n = fd_read(fd, buf, sizeof buf, -1)) > 0)
    got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0) << "a close alert ends the stream";
  EXPECT_EQ(got, peer_answer);
  log.clear();
  fd_close(fd);
  EXPECT_NE(log.text().find("Closed " + std::to_string(fd) + "/SSL 0x"), std::string::npos)
      << log.text();
  // Descriptor numbers are reused, so a context left behind could attach itself to a later,
  // unrelated socket.
  EXPECT_EQ(fd_transport_context(fd), nullptr);
  EXPECT_EQ(peer.finish(), 14) << "TLS 1.3 by default";
}

// The peer's session tickets make the socket readable without application
// data; the caller's time-out must still hold (regression:
// tls_read_timeout_survives_session_tickets). The alarm is only a watchdog
// against a hang.
TEST_F(tls, silent_peer_after_handshake_gives_read_timeout)
{
  ASSERT_TRUE(ssl_init());
  peer_options po;
  po.mode = peer_mode::silent;
  tls_peer peer(po);
  int fd = handshake(peer, "localhost");
  ASSERT_GE(fd, 0);
  char buf[16];
  startup_options().readtimeout = 0; // no bound of its own: only the argument limits the wait
  alarm(60);
  // Cleared first, so that ETIMEDOUT below can only come from this read.
  errno = 0;
  EXPECT_EQ(fd_read(fd, buf, sizeof buf, 0.3), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // Cancels the watchdog, which would otherwise go off in a later test.
  alarm(0);
  // A time-out argument of -1 falls back to the option, so this time the 0.3 seconds come from the
  // setting and must limit the wait just the same.
  startup_options().readtimeout = 0.3;
  errno = 0;
  EXPECT_EQ(fd_read(fd, buf, sizeof buf, -1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_STREQ(fd_errstr(fd), std::strerror(ETIMEDOUT));
  fd_close(fd);
}

TEST_F(tls, unanswered_handshake_ends_by_the_read_timeout)
{
  ASSERT_TRUE(ssl_init());
  // The kernel completes the TCP connection from the listen queue without an accept, so the
  // connect succeeds and the whole wait falls into the handshake.
  net_test::listener l = net_test::listen_on(AF_INET); // never accepts, never answers
  startup_options().readtimeout = 0.3;
  startup_options().debug = true;
  fd_handle fd(connect_to_ip(loopback(AF_INET), l.port, nullptr));
  ASSERT_TRUE(fd);
  log_capture log;
  EXPECT_FALSE(ssl_connect_kelm(fd.get(), "localhost").ok);
  const std::string text = log.text();
  EXPECT_NE(text.find("SSL handshake timed out.\n"), std::string::npos) << text;
  // A time-out is not a library error, so no OpenSSL line may come with it.
  EXPECT_EQ(text.find("OpenSSL:"), std::string::npos) << text;
  EXPECT_EQ(fd_transport_context(fd.get()), nullptr);
}

TEST_F(tls, plain_text_peer_fails_the_handshake_with_library_errors)
{
  ASSERT_TRUE(ssl_init());
  peer_options po;
  po.mode = peer_mode::plain_text;
  tls_peer peer(po);
  fd_handle fd(connect_to_ip(loopback(AF_INET), peer.port(), nullptr));
  ASSERT_TRUE(fd);
  log_capture log;
  EXPECT_FALSE(ssl_connect_kelm(fd.get(), "localhost").ok);
  // Searching backwards from position 0 tests for a prefix: the library's error has to be the very
  // first thing logged.
  EXPECT_EQ(log.text().rfind("OpenSSL: error:", 0), 0u) << log.text();
  EXPECT_EQ(fd_transport_context(fd.get()), nullptr);
}

// TLS 1.3 ends the client's handshake before the server judges the client
// certificate; its refusal is an alert on the first read. Whether the alert
// is met by the read itself or read ahead by the poll (timeout 0: no poll),
// it is an error with the library's text, never the end of the stream
// (regression: tls13_client_certificate_refusal_is_a_read_error).
TEST_F(tls, alert_after_the_handshake_is_a_read_error)
{
  for (double timeout : {0.0, 5.0}) {
    SCOPED_TRACE(timeout);
    ssl_cleanup();
    ASSERT_TRUE(ssl_init());
    peer_options po;
    po.require_client_cert = true;
    // Pinned to TLS 1.3, since with TLS 1.2 the refusal would arrive within the handshake and
    // handshake() would return -1.
    po.min_version = po.max_version = TLS1_3_VERSION;
    tls_peer peer(po);
    int fd = handshake(peer, "localhost");
    ASSERT_GE(fd, 0) << "the client's side of a TLS 1.3 handshake completes";
    char buf[64];
    // The first read uses up the alert. The second must still fail with the same text and not turn
    // into an end of stream.
    for (int attempt = 0; attempt < 2; ++attempt) {
      errno = 0;
      EXPECT_EQ(fd_read(fd, buf, sizeof buf, timeout), -1) << "read " << attempt;
      EXPECT_NE(errno, 0);
      const char *text = fd_errstr(fd);
      ASSERT_NE(text, nullptr);
      EXPECT_NE(std::string(text).find("certificate required"), std::string::npos) << text;
    }
    fd_close(fd);
    EXPECT_EQ(peer.finish(), 3) << "the peer refused the handshake";
  }
}

// A peer that closes or resets during the handshake queues no library
// error; the failure still says why.
TEST_F(tls, peer_closing_during_the_handshake_is_reported)
{
  ASSERT_TRUE(ssl_init());
  net_test::listener l = net_test::listen_on(AF_INET);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    int c = accept(l.fd.get(), nullptr, nullptr);
    // Closes at once without reading, so the client's hello may arrive before or after the close.
    _exit(c >= 0 && close(c) == 0 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  fd_handle fd(connect_to_ip(loopback(AF_INET), l.port, nullptr));
  ASSERT_TRUE(fd);
  log_capture log;
  EXPECT_FALSE(ssl_connect_kelm(fd.get(), "localhost").ok);
  const std::string text = log.text();
  // Timing decides whether the client sees an orderly end or a reset, so either a queued library
  // error or the fallback text is accepted.
  EXPECT_TRUE(text.find("OpenSSL: error:") != std::string::npos ||
              text.rfind("TLS handshake failed: ", 0) == 0)
      << text;
  int st = 0;
  waitpid(pid, &st, 0);
}

TEST_F(tls, protocol_setting_bounds_the_version)
{
  struct version_case {
    const char *name;
    int setting;
    int peer_min;
    int peer_max;
    int peer_status; // 13: TLS 1.2, 14: TLS 1.3, 3: handshake refused
  };
  // Where the peer's bounds are 0 it can go up to TLS 1.3, and the client's setting alone decides
  // the version. Equal bounds leave the peer a single version, which the client has to take or
  // refuse.
  const version_case cases[] = {
    {"auto_takes_tls13", secure_protocol_auto, 0, 0, 14},
    {"tlsv1_2_pins_tls12", secure_protocol_tlsv1_2, 0, 0, 13},
    {"pfs_negotiates_tls12_peer", secure_protocol_pfs, TLS1_2_VERSION, TLS1_2_VERSION, 13},
    {"auto_refuses_tls11", secure_protocol_auto, TLS1_1_VERSION, TLS1_1_VERSION, 3},
    {"tlsv1_3_pins_tls13", secure_protocol_tlsv1_3, 0, 0, 14},
    {"tlsv1_3_refuses_tls12_peer", secure_protocol_tlsv1_3, TLS1_2_VERSION, TLS1_2_VERSION, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ssl_cleanup();
    startup_options().secureprotocol = c.setting;
    ASSERT_TRUE(ssl_init());
    peer_options po;
    po.min_version = c.peer_min;
    po.max_version = c.peer_max;
    tls_peer peer(po);
    log_capture log;
    int fd = handshake(peer, "localhost");
    // A status of 10 or more means that the peer finished its handshake, so one expected value
    // covers both ends: 13 and 14 call for a descriptor here, 3 for none.
    EXPECT_EQ(fd >= 0, c.peer_status >= 10);
    if (fd >= 0) {
      const std::string request = "GET / HTTP/1.0\r\n\r\n";
      EXPECT_GT(fd_write(fd, request.data(), static_cast<int>(request.size()), -1), 0);
      fd_close(fd);
    }
    EXPECT_EQ(peer.finish(), c.peer_status);
  }
}

TEST_F(tls, tls_calls_out_of_order_are_internal_errors)
{
  ssl_cleanup();
  net_test::listener l = net_test::listen_on(AF_INET);
  fd_handle fd(connect_to_ip(loopback(AF_INET), l.port, nullptr));
  ASSERT_TRUE(fd);
  // The death test runs its statement in a child process, so the abort leaves this process and its
  // descriptor usable for the second check.
  EXPECT_DEATH((void)ssl_connect_kelm(fd.get(), "localhost"), "internal error");
  // Nor is a descriptor that never went through a handshake checked (with
  // the check off that would let the request go out in the clear).
  startup_options().checkcertificate = false;
  EXPECT_DEATH((void)ssl_check_certificate(fd.get(), "localhost"), "internal error");
}

TEST_F(tls, insecure_protocols_are_refused)
{
  // The blank after "TLSv1" keeps that case from being satisfied by a message about TLSv1_1.
  const std::pair<int, const char *> refused[] = {{secure_protocol_sslv2, "SSLv2"},
                                                   {secure_protocol_sslv3, "SSLv3"},
                                                   {secure_protocol_tlsv1, "TLSv1 "},
                                                   {secure_protocol_tlsv1_1, "TLSv1_1"}};
  for (const auto &[setting, name] : refused) {
    ssl_cleanup();
    startup_options().secureprotocol = setting;
    log_capture log;
    EXPECT_FALSE(ssl_init());
    EXPECT_NE(log.text().find(std::string("The secure protocol ") + name), std::string::npos)
        << log.text();
  }
  startup_options().secureprotocol = secure_protocol_auto;
  EXPECT_TRUE(ssl_init()) << "a refused setting leaves no context behind";
}

TEST_F(tls, client_certificate_forms)
{
  struct client_case {
    const char *name;
    std::optional<std::string> cert;
    int cert_type;
    std::optional<std::string> key;
    int key_type;
  };
  // Covers a key taken from the certificate's own file, a key in a second PEM file, and both parts
  // in DER.
  const client_case cases[] = {
    {"pem_with_key_in_the_same_file", fx->combined_pem, keyfile_pem, std::nullopt, keyfile_pem},
    {"pem_with_separate_key", (*fx)["client"].cert_file, keyfile_pem, (*fx)["client"].key_file,
     keyfile_pem},
    {"der_certificate_and_key", fx->client_der, keyfile_asn1, fx->client_key_der, keyfile_asn1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ssl_cleanup();
    startup_options().certificate = c.cert;
    startup_options().certificatetype = c.cert_type;
    startup_options().privatekey = c.key;
    startup_options().privatekeytype = c.key_type;
    ASSERT_TRUE(ssl_init());
    // Without a key setting the key comes from the certificate file (the
    // handshake below needs it), and the settings stay as given.
    EXPECT_EQ(startup_options().privatekey, c.key);
    EXPECT_EQ(startup_options().privatekeytype, c.key_type);
    peer_options po;
    // Makes the peer the judge: its handshake succeeds only if the client sent a certificate from
    // the test authority and proved that it holds the key.
    po.require_client_cert = true;
    tls_peer peer(po);
    int fd = handshake(peer, "localhost");
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    EXPECT_GT(fd_write(fd, request.data(), static_cast<int>(request.size()), -1), 0);
    char buf[64];
    // Reads the answer to its end, so the peer can send all of it before the connection closes.
    while (fd_read(fd, buf, sizeof buf, -1) > 0) {
    }
    fd_close(fd);
    EXPECT_GE(peer.finish(), 13) << "the peer saw our certificate";
  }
}

TEST_F(tls, unusable_client_keys_fail_the_context)
{
  struct bad_case {
    const char *name;
    std::string cert;
    std::string key;
    const char *message;
  };
  // Each case must make ssl_init fail as a whole rather than go on without a client certificate.
  // For the encrypted key that also means no question on the terminal, which is what OpenSSL does
  // by default.
  const bad_case cases[] = {
    {"encrypted_key", (*fx)["client"].cert_file, fx->encrypted_key, "protected by a passphrase"},
    {"missing_certificate", fx->dir.file("absent.pem"), (*fx)["client"].key_file,
     "Cannot read the client certificate"},
    {"key_of_another_certificate", (*fx)["client"].cert_file, (*fx)["good"].key_file,
     "does not belong to the client certificate"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ssl_cleanup();
    startup_options().certificate = c.cert;
    startup_options().privatekey = c.key;
    log_capture log;
    EXPECT_FALSE(ssl_init());
    EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
  }
}

// The stock openssl server as a peer: interoperability of the handshake,
// the certificate check and a whole HTTP/1.0 exchange.
TEST_F(tls, openssl_s_server_peer)
{
  net_test::temp_dir docroot;
  net_test::write_file(docroot.file("page.txt"), "served by s_server\n");
  // The server takes its port on the command line, so a free number has to be found before it
  // starts.
  const int port = net_test::closed_port(AF_INET);
  const std::string accept = "127.0.0.1:" + std::to_string(port);
  pid_t pid = fork();
  if (pid == 0) {
    // With -WWW the server looks up requested files relative to its working directory.
    if (chdir(docroot.path().c_str()) != 0)
      _exit(126);
    // Keeps the server away from the test's own input and output. Standard error is left alone, so
    // its complaints stay visible.
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert",
           (*fx)["good"].cert_file.c_str(), "-key", (*fx)["good"].key_file.c_str(), "-WWW",
           static_cast<char *>(nullptr));
    // Reached only if openssl could not be started. Nothing listens then, and the connect loop
    // below runs out.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Stops and reaps the server on every way out of the test, including the early return of a
  // failed ASSERT. It is declared before the connection's handle, so the connection closes first.
  struct reaper {
    pid_t pid;
    ~reaper()
    {
      kill(pid, SIGTERM);
      int st;
      waitpid(pid, &st, 0);
    }
  } reap{pid};

  ASSERT_TRUE(ssl_init());
  // The server needs a moment to listen: retry refused connects (bounded).
  int fd = -1;
  // 400 tries with 25 milliseconds between them wait about 10 seconds at most.
  for (int i = 0; i < 400 && fd < 0; ++i) {
    fd = connect_to_ip(loopback(AF_INET), port, nullptr);
    if (fd < 0)
      usleep(25000);
  }
  ASSERT_GE(fd, 0) << "s_server did not start";
  // From here the handle closes the descriptor; fd goes on being used as a plain number and must
  // not be closed separately.
  fd_handle conn(fd);
  ASSERT_TRUE(ssl_connect_kelm(fd, "localhost").ok);
  log_capture log;
  EXPECT_TRUE(ssl_check_certificate(fd, "localhost").ok);
  EXPECT_EQ(log.text(), "");
  const std::string request = "GET /page.txt HTTP/1.0\r\n\r\n";
  ASSERT_GT(fd_write(fd, request.data(), static_cast<int>(request.size()), -1), 0);
  std::string got;
  char buf[512];
  int n;
  while ((n = fd_read(fd, buf, sizeof buf, -1)) > 0)
    got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got.rfind("HTTP/1.0 200", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\nserved by s_server\n"), std::string::npos) << got;
}

} // namespace
