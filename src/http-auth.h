// HTTP authentication: which of a 401 answer's challenges to answer, the
// Basic and Digest answers, the glue to the NTLM handshake (http-ntlm) and
// the origins remembered as asking for Basic credentials.
// Owner: the remembered Basic origins and the first requests awaited from
// each; shared by every worker, thread-safe: each function takes their lock
// (a request waiting for another's first answer waits on their condition). The NTLM handshake state belongs to the
// worker's kept-alive connection.
//   result_code rc = RC_OK;
//   auto line = create_authorization_line(challenge, user, pass, "GET", "/", &finished, &rc);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exits.h"

struct request;
struct response;

// Whether challenge starts with the scheme word (any case) followed by
// white space or the end.
[[nodiscard]] bool auth_scheme_is(std::string_view challenge, std::string_view scheme);

// The known challenges of a 401 answer (borrowed from resp), the strongest
// scheme first (NTLM, Digest, Basic) and, within a scheme, in the server's
// order; at most a fixed number.
[[nodiscard]] std::vector<std::string_view> offered_challenges(const response &resp);

// "Basic " + base64(user ":" password).
[[nodiscard]] std::string basic_authentication_encode(std::string_view user,
                                                      std::string_view password);

// Whether a "WWW-Authenticate" value names a scheme this client answers.
[[nodiscard]] bool known_authentication_scheme_p(std::string_view challenge);

// The "Authorization" value answering challenge (Basic, Digest or NTLM,
// chosen by its first letter), or none. Sets *finished when no further
// answer would help; *result (preset to RC_OK by the caller) receives
// RC_AUTH_ATTR_MISSING / RC_AUTH_ATTR_UNSUPPORTED for unusable Digest
// challenges. NTLM works on the kept-alive connection's handshake state.
[[nodiscard]] std::optional<std::string> create_authorization_line(
    std::string_view challenge, const std::string &user, const std::string &password,
    std::string_view method, std::string_view path, bool *finished, result_code *result);

// Writes a 16-byte digest as 32 lowercase hex digits and a NUL (33 bytes).
void dump_hash(char *buf, const unsigned char *digest);

// The "Authorization" value answering a "Digest ..." challenge for method and
// path (the URL's full path), MD5, MD5-sess, SHA-256 or SHA-256-sess, qop
// "auth" (also when offered in a list) or no qop. Quoted values are read
// with their escapes and quoted again. None with *result
// RC_AUTH_ATTR_MISSING when realm, nonce or a credential is missing,
// RC_AUTH_ATTR_UNSUPPORTED for a qop without "auth" or an unknown algorithm
// (both logged).
[[nodiscard]] std::optional<std::string> digest_authentication_encode(
    std::string_view challenge, std::string_view user, std::string_view password,
    std::string_view method, std::string_view path, result_code *result);
// Whether challenge is a Digest challenge saying its nonce went stale (the
// credentials were right; the fresh nonce deserves one more answer).
[[nodiscard]] bool digest_challenge_stale_p(std::string_view challenge);
// The client nonce is 8 random hex digits from the cryptographic generator;
// tests may pin it (none returns to random ones).
void digest_set_cnonce_for_testing(std::optional<std::string> cnonce);

// Remembers a host (with its scheme and port) that asked for Basic
// credentials, so later requests to exactly that origin send them unasked.
void register_basic_auth_host(std::string_view origin);
[[nodiscard]] bool basic_auth_host_known_p(std::string_view origin);

// Sets "Authorization" on req before any challenge when the authnochallenge
// setting is on or origin is remembered; returns whether it did.
bool maybe_send_basic_creds(std::string_view origin, std::string_view user,
                            std::string_view password, request &req);

// Forgets the remembered Basic origins (end of run).
void forget_basic_auth_hosts();

// The turn of the first request to an origin that goes without credentials
// while others to it would too: those wait until its answer came (and
// remembered the origin if it asked for Basic), as one at a time they
// would follow it. Ends when end() is called; destroyed first (no answer
// came), it passes the turn to a waiting request.
class basic_auth_probe {
public:
  basic_auth_probe() = default;
  ~basic_auth_probe() { release(false); }
  basic_auth_probe(basic_auth_probe &&other) noexcept : origin_(std::move(other.origin_))
  {
    other.origin_.reset();
  }
  basic_auth_probe &operator=(basic_auth_probe &&other) noexcept
  {
    if (this != &other) {
      release(false);
      origin_ = std::move(other.origin_);
      other.origin_.reset();
    }
    return *this;
  }

  // Waits while another request's first answer from origin is awaited;
  // then the turn is the caller's (held) unless the origin was answered.
  [[nodiscard]] static basic_auth_probe wait_turn(std::string_view origin);
  [[nodiscard]] bool held() const { return origin_.has_value(); }
  // The first answer came: the others go on.
  void end() { release(true); }

private:
  // Without an answer (the request failed) the next waiter takes the turn.
  void release(bool answered);

  std::optional<std::string> origin_;
};

// One exchange's answers to authentication challenges: which offered
// challenge is answered, when answering again is useless, and the NTLM
// handshake's progress across the exchange's requests. The credentials are
// passed to each call (borrowed for the call).
class auth_exchange {
public:
  // origin: http_origin_key of the fetched URL. remember_basic: whether an
  // answered Basic challenge marks the origin for unasked credentials (not
  // when the URL carried them).
  auth_exchange(std::string origin, bool remember_basic)
      : origin_(std::move(origin)), remember_basic_(remember_basic)
  {
  }

  // Sets Basic credentials on req before any challenge when
  // maybe_send_basic_creds would; a later Basic challenge then fails.
  void send_unasked(const std::string &user, const std::string &password, request &req);

  // Sets "Authorization" on req answering resp's challenges for path, the
  // strongest usable one first. RC_OK: send req again. RC_AUTH_FAILED when
  // no challenge is known (logged), when the credentials were already
  // answered and refused, RC_AUTH_ATTR_MISSING when only unusable Digest
  // challenges remain.
  [[nodiscard]] result_code answer(const response &resp, const std::string &user,
                                   const std::string &password, std::string_view path,
                                   request &req);

  // Whether req carries an NTLM type-3 message, which counts only on the
  // connection that brought its type 2.
  [[nodiscard]] bool ntlm_type3_pending() const { return ntlm_type3_pending_; }
  // The request went out: the type-3 message is spent.
  void request_sent() { ntlm_type3_pending_ = false; }
  // Starts the NTLM handshake again with a type-1 message on req, once per
  // exchange; RC_AUTH_FAILED the second time (logged) or on failure.
  [[nodiscard]] result_code restart_ntlm(const std::string &user, const std::string &password,
                                         request &req);
  // Whether an NTLM challenge was answered (the connection becomes
  // authorized once the answer is accepted).
  [[nodiscard]] bool ntlm_seen() const { return ntlm_seen_; }
  // The first answer was handled (a Basic challenge answered remembers the
  // origin): requests waiting for it go on.
  void answer_handled() { probe_.end(); }

private:
  [[nodiscard]] result_code answer_one(std::string_view challenge, const std::string &user,
                                       const std::string &password, std::string_view path,
                                       request &req);

  std::string origin_;
  bool remember_basic_ = false;
  bool basic_sent_unasked_ = false;
  bool finished_ = false;       // the last answer was final: a new challenge is a refusal
  bool stale_answered_ = false; // a stale Digest nonce was answered once
  bool ntlm_seen_ = false;
  bool ntlm_restarted_ = false;
  bool ntlm_type3_pending_ = false;
  basic_auth_probe probe_;
};
