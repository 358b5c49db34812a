// NTLM (version 1 responses) for HTTP: the negotiate, challenge and
// authenticate messages of the connection-bound handshake, with its DES and
// MD4 computations.
//   ntlmdata &ntlm = current_connections().pconn.ntlm;
//   if (ntlm_input(&ntlm, challenge))
//     auto cred = ntlm_output(&ntlm, user, password, &finished);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "worker-connections.h" // ntlmdata

// NTLM handshake states held in ntlmdata::state.
enum ntlm_state : int {
  ntlm_none = 0,
  ntlm_type1 = 1, // empty challenge received: send a negotiate message
  ntlm_type2 = 2, // challenge received: send an authenticate message
  ntlm_type3 = 3, // authenticate message sent
};

// The area an authenticate message is built in; one that would not fit is
// not sent at all.
inline constexpr std::size_t ntlm_type3_max = 256;
// The longest challenge text decoded.
inline constexpr std::size_t ntlm_challenge_max = 4096;

// Takes a "WWW-Authenticate: NTLM [base64]" value. False for a value that is
// not NTLM, undecodable data, or a second empty challenge.
[[nodiscard]] bool ntlm_input(ntlmdata *ntlm, std::string_view header);
// The "Authorization" value for the state: "NTLM " + base64 of a type-1 or
// type-3 message. None (with *finished set) once the handshake is complete,
// or when the user and domain do not fit a type-3 message. A user
// "DOMAIN\name" (or "DOMAIN/name") carries its domain.
[[nodiscard]] std::optional<std::string> ntlm_output(ntlmdata *ntlm,
                                                     const std::optional<std::string> &user,
                                                     const std::optional<std::string> &password,
                                                     bool *finished);

// ---- computations, exposed for tests ----

// MD4 (RFC 1320).
void ntlm_md4(const void *data, std::size_t length, unsigned char digest[16]);
// 21-byte LM and NT hashes of a password (16 bytes and 5 zero bytes).
void ntlm_lm_hash(std::string_view password, unsigned char hash[21]);
void ntlm_nt_hash(std::string_view password, unsigned char hash[21]);
// The 24-byte response of a 21-byte hash to an 8-byte challenge.
void ntlm_calc_resp(const unsigned char hash[21], const unsigned char challenge[8],
                    unsigned char response[24]);
