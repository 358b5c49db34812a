// HTTP authentication: which of a 401 answer's challenges to answer, the
// Basic and Digest answers, the glue to the NTLM handshake (http-ntlm) and
// the origins remembered as asking for Basic credentials.
//   result_code rc = RC_OK;
//   auto line = create_authorization_line(challenge, user, pass, "GET", "/", &finished, &rc);
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// The "Authorization" value of a type-1 message opening a new NTLM
// handshake, independent of the kept-alive connection's; none on failure.
[[nodiscard]] std::optional<std::string> ntlm_fresh_type1_line(const std::string &user,
                                                               const std::string &password);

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
