// HTTP authentication: the choice among a 401 answer's challenges, the
// Basic and Digest answers, the glue to the NTLM handshake and the origins
// remembered as asking for Basic credentials.
#include "http-auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hash.h"
#include "http-header.h"
#include "http-ntlm.h"
#include "init.h"
#include "kelm.h"
#include "log.h"
#include "openssl.h"
#include "utils.h"
#include "worker-connections.h"

// The scheme word of a challenge followed by whitespace or the end.
bool auth_scheme_is(std::string_view challenge, std::string_view scheme)
{
  if (!ascii::starts_with_nocase(challenge, scheme))
    return false;
  if (challenge.size() == scheme.size())
    return true;
  char c = challenge[scheme.size()];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

namespace {

// Owner of the hosts (as origin keys) that asked for Basic credentials;
// lives for the run, and each use takes its lock.
struct basic_authed_origins {
  std::mutex lock;
  string_set hosts{4, key_case::blind};
  // Origins whose first request without credentials is out (the others
  // wait for its answer), and those whose first answer came.
  string_set probing{4, key_case::blind};
  string_set probed{4, key_case::blind};
  std::condition_variable probe_ended;
};

basic_authed_origins &basic_authed_hosts()
{
  static basic_authed_origins origins;
  return origins;
}

// Challenges of one answer considered at most.
constexpr std::size_t kMaxChallenges = 16;

// Preference among the schemes offered: the strongest first.
int scheme_strength(std::string_view challenge)
{
  if (auth_scheme_is(challenge, "NTLM"))
    return 3;
  if (auth_scheme_is(challenge, "Digest"))
    return 2;
  return 1; // Basic
}

// The "Authorization" value of a type-1 message opening a new NTLM
// handshake, apart from the kept-alive connection's; none on failure.
std::optional<std::string> ntlm_fresh_type1_line(const std::string &user,
                                                 const std::string &password)
{
  ntlmdata fresh;
  bool finished = false;
  if (!ntlm_input(&fresh, "NTLM"))
    return std::nullopt;
  return ntlm_output(&fresh, user, password, &finished);
}

} // namespace

std::vector<std::string_view> offered_challenges(const response &resp)
{
  std::vector<std::string_view> offered;
  std::string_view challenge;
  for (int idx = 0; (idx = resp_header_locate(resp, "WWW-Authenticate", idx, &challenge)) != -1;
       ++idx)
    if (known_authentication_scheme_p(challenge) && offered.size() < kMaxChallenges)
      offered.push_back(challenge);
  std::stable_sort(offered.begin(), offered.end(), [](std::string_view a, std::string_view b) {
    return scheme_strength(a) > scheme_strength(b);
  });
  return offered;
}

std::string basic_authentication_encode(std::string_view user, std::string_view password)
{
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  return "Basic " + base64_encode(plain);
}

bool known_authentication_scheme_p(std::string_view challenge)
{
  return auth_scheme_is(challenge, "Basic") || auth_scheme_is(challenge, "Digest") ||
         auth_scheme_is(challenge, "NTLM");
}

std::optional<std::string> create_authorization_line(std::string_view challenge,
                                                     const std::string &user,
                                                     const std::string &password,
                                                     std::string_view method,
                                                     std::string_view path, bool *finished,
                                                     result_code *result)
{
  switch (challenge.empty() ? 0 : challenge[0] & ~0x20) {
  case 'B':
    *finished = true;
    return basic_authentication_encode(user, password);
  case 'D':
    *finished = true;
    return digest_authentication_encode(challenge, user, password, method, path, result);
  case 'N': {
    // The handshake is bound to the kept-alive connection.
    ntlmdata &ntlm = current_connections().pconn.ntlm;
    if (!ntlm_input(&ntlm, challenge)) {
      *finished = true;
      return std::nullopt;
    }
    return ntlm_output(&ntlm, user, password, finished);
  }
  default:
    *finished = true;
    return std::nullopt;
  }
}

void register_basic_auth_host(std::string_view origin)
{
  bool added = false;
  {
    basic_authed_origins &o = basic_authed_hosts();
    std::lock_guard held(o.lock);
    added = o.hosts.add(origin);
  }
  if (added)
    DEBUGP(("Inserted %s into basic_authed_hosts\n", quote(origin)));
}

bool basic_auth_host_known_p(std::string_view origin)
{
  const std::string key(origin);
  basic_authed_origins &o = basic_authed_hosts();
  std::lock_guard held(o.lock);
  return o.hosts.contains(key);
}

void forget_basic_auth_hosts()
{
  basic_authed_origins &o = basic_authed_hosts();
  std::lock_guard held(o.lock);
  o.hosts.clear();
  o.probing.clear();
  o.probed.clear();
}

basic_auth_probe basic_auth_probe::wait_turn(std::string_view origin)
{
  const std::string key(origin);
  basic_authed_origins &o = basic_authed_hosts();
  std::unique_lock held(o.lock);
  o.probe_ended.wait(held, [&] {
    return o.hosts.contains(key) || o.probed.contains(key) || !o.probing.contains(key);
  });
  if (o.hosts.contains(key) || o.probed.contains(key))
    return basic_auth_probe();
  o.probing.add(key);
  basic_auth_probe probe;
  probe.origin_ = key;
  return probe;
}

void basic_auth_probe::release(bool answered)
{
  if (!origin_)
    return;
  {
    basic_authed_origins &o = basic_authed_hosts();
    std::lock_guard held(o.lock);
    o.probing.remove(origin_->c_str());
    if (answered)
      o.probed.add(*origin_);
  }
  basic_authed_hosts().probe_ended.notify_all();
  origin_.reset();
}

bool maybe_send_basic_creds(std::string_view origin, std::string_view user,
                            std::string_view password, request &req)
{
  if (opt.authnochallenge) {
    DEBUGP(("Auth-without-challenge set, sending Basic credentials.\n"));
  } else if (basic_auth_host_known_p(origin)) {
    DEBUGP(("Found %s in basic_authed_hosts.\n", quote(origin)));
  } else {
    DEBUGP(("Host %s has not issued a general basic challenge.\n", quote(origin)));
    return false;
  }
  request_set_header(req, "Authorization", basic_authentication_encode(user, password));
  return true;
}

// ---- One exchange ----

void auth_exchange::send_unasked(const std::string &user, const std::string &password,
                                 request &req)
{
  basic_sent_unasked_ = maybe_send_basic_creds(origin_, user, password, req);
  if (basic_sent_unasked_ || !remember_basic_ || opt.authnochallenge)
    return;
  // One at a time would have sent these after the first answer from the
  // origin: wait for it, then send them if it asked for Basic.
  probe_ = basic_auth_probe::wait_turn(origin_);
  if (!probe_.held())
    basic_sent_unasked_ = maybe_send_basic_creds(origin_, user, password, req);
}

result_code auth_exchange::answer(const response &resp, const std::string &user,
                                  const std::string &password, std::string_view path,
                                  request &req)
{
  const std::vector<std::string_view> offered = offered_challenges(resp);
  if (offered.empty()) {
    logputs(log_normal, _("Unknown authentication scheme.\n"));
    return RC_AUTH_FAILED;
  }
  if (finished_) {
    // A stale nonce means the answer was right but late: one more try.
    auto stale = std::find_if(offered.begin(), offered.end(), digest_challenge_stale_p);
    if (stale == offered.end() || stale_answered_)
      return RC_AUTH_FAILED;
    stale_answered_ = true;
    finished_ = false;
    DEBUGP(("The server's nonce went stale; answering its new challenge.\n"));
    return answer_one(*stale, user, password, path, req);
  }

  bool attribute_missing = false;
  for (std::string_view challenge : offered) {
    if (auth_scheme_is(challenge, "Basic") && basic_sent_unasked_)
      return RC_AUTH_FAILED; // the credentials sent unasked were refused
    result_code rc = answer_one(challenge, user, password, path, req);
    if (rc == RC_OK)
      return rc;
    // An unusable Digest challenge gives way to the next one offered.
    attribute_missing = attribute_missing || rc == RC_AUTH_ATTR_MISSING;
    finished_ = false;
  }
  return attribute_missing ? RC_AUTH_ATTR_MISSING : RC_AUTH_FAILED;
}

// Sets the Authorization header answering one challenge; a Digest challenge
// this client cannot answer returns its code and changes nothing.
result_code auth_exchange::answer_one(std::string_view challenge, const std::string &user,
                                      const std::string &password, std::string_view path,
                                      request &req)
{
  result_code rc = RC_OK;
  std::optional<std::string> credential = create_authorization_line(
      challenge, user, password, request_method(req), path, &finished_, &rc);
  if (rc != RC_OK)
    return rc;
  if (credential) {
    request_set_header(req, "Authorization", std::move(*credential));
    if (auth_scheme_is(challenge, "NTLM")) {
      ntlm_seen_ = true;
      ntlm_type3_pending_ = current_connections().pconn.ntlm.state == ntlm_type3;
    } else if (auth_scheme_is(challenge, "Basic") && remember_basic_)
      register_basic_auth_host(origin_);
  } else {
    // Nothing to send: the next challenge finds the exchange finished.
    request_remove_header(req, "Authorization");
  }
  return RC_OK;
}

result_code auth_exchange::restart_ntlm(const std::string &user, const std::string &password,
                                        request &req)
{
  ntlm_type3_pending_ = false;
  if (ntlm_restarted_) {
    logputs(log_normal, _("The server closed the connection during the NTLM handshake.\n"));
    return RC_AUTH_FAILED;
  }
  ntlm_restarted_ = true;
  DEBUGP(("The NTLM handshake lost its connection; starting it again.\n"));
  std::optional<std::string> type1 = ntlm_fresh_type1_line(user, password);
  if (!type1)
    return RC_AUTH_FAILED;
  request_set_header(req, "Authorization", std::move(*type1));
  finished_ = false;
  return RC_OK;
}

// ---- Digest ----

namespace {

// bytes in lowercase hexadecimal, two digits a byte.
std::string hex_lower(const unsigned char *bytes, std::size_t count)
{
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0F];
  }
  return out;
}

// The digest of text by md, in lowercase hexadecimal.
std::string digest_hex(const EVP_MD *md, std::string_view text)
{
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int len = 0;
  md_ctx_ptr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    len = static_cast<unsigned int>(EVP_MD_get_size(md));
    std::memset(digest, 0, sizeof digest);
  }
  return hex_lower(digest, len);
}

// A test's pinned client nonce, under its lock.
std::mutex fixed_cnonce_lock;
std::optional<std::string> fixed_cnonce;

std::string make_cnonce()
{
  {
    std::lock_guard held(fixed_cnonce_lock);
    if (fixed_cnonce)
      return *fixed_cnonce;
  }
  unsigned char r[4] = {};
  if (RAND_bytes(r, sizeof r) != 1) {
    // No entropy from OpenSSL: fall back to the program's generator.
    int v = random_number(2147483647);
    std::memcpy(r, &v, sizeof r);
  }
  return hex_lower(r, sizeof r);
}

// Whether a comma-separated qop list offers "auth".
bool qop_offers_auth(std::string_view list)
{
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.remove_suffix(1);
    if (ascii::equal_nocase(item, "auth"))
      return true;
    if (comma == std::string_view::npos)
      break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A quoted-string body: backslash before quote and backslash.
std::string quoted(std::string_view s)
{
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}


// The parameters of one Digest challenge that the answer uses.
struct digest_challenge {
  std::optional<std::string> realm, opaque, nonce, qop, algorithm;
  bool stale = false;
  bool bad_text = false; // a control character that must not be echoed
};

// Removes the backslash of each quoted pair of a quoted-string's body.
std::string unquote_pairs(std::string_view body)
{
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size())
      ++i;
    out += body[i];
  }
  return out;
}

digest_challenge parse_digest_challenge(std::string_view challenge)
{
  digest_challenge d;
  std::string_view cursor = challenge.size() >= 6 ? challenge.substr(6) : std::string_view();
  std::string_view name;
  std::optional<std::string_view> value;
  bool encoded = false;
  while (extract_param(&cursor, &name, &value, ',', &encoded, nullptr, true)) {
    if (!value)
      continue;
    std::string text = unquote_pairs(*value);
    // Servers spell parameter names in any case.
    if (ascii::equal_nocase(name, "stale")) {
      d.stale = ascii::equal_nocase(text, "true");
      continue;
    }
    std::optional<std::string> *slot = nullptr;
    if (ascii::equal_nocase(name, "realm"))
      slot = &d.realm;
    else if (ascii::equal_nocase(name, "opaque"))
      slot = &d.opaque;
    else if (ascii::equal_nocase(name, "nonce"))
      slot = &d.nonce;
    else if (ascii::equal_nocase(name, "qop"))
      slot = &d.qop;
    else if (ascii::equal_nocase(name, "algorithm"))
      slot = &d.algorithm;
    if (!slot)
      continue;
    // Echoed values must not break the request head.
    if (ascii::has_control(text))
      d.bad_text = true;
    *slot = std::move(text);
  }
  return d;
}

// The hash of a Digest algorithm (MD5 when none is named) and whether it is
// a session variant; null for an algorithm this client does not compute.
const EVP_MD *digest_algorithm(const std::optional<std::string> &name, bool *sess)
{
  *sess = false;
  if (!name || ascii::equal_nocase(*name, "MD5"))
    return EVP_md5();
  if (ascii::equal_nocase(*name, "SHA-256"))
    return EVP_sha256();
  *sess = true;
  if (ascii::equal_nocase(*name, "MD5-sess"))
    return EVP_md5();
  if (ascii::equal_nocase(*name, "SHA-256-sess"))
    return EVP_sha256();
  return nullptr;
}

} // namespace

void dump_hash(char *buf, const unsigned char *digest)
{
  const std::string text = hex_lower(digest, 16);
  std::memcpy(buf, text.c_str(), text.size() + 1);
}

void digest_set_cnonce_for_testing(std::optional<std::string> cnonce)
{
  std::lock_guard held(fixed_cnonce_lock);
  fixed_cnonce = std::move(cnonce);
}


bool digest_challenge_stale_p(std::string_view challenge)
{
  return auth_scheme_is(challenge, "Digest") && parse_digest_challenge(challenge).stale;
}

std::optional<std::string> digest_authentication_encode(std::string_view challenge,
                                                        std::string_view user,
                                                        std::string_view password,
                                                        std::string_view method,
                                                        std::string_view path,
                                                        result_code *result)
{
  const digest_challenge d = parse_digest_challenge(challenge);
  bool sess = false;
  const EVP_MD *md = digest_algorithm(d.algorithm, &sess);
  bool unsupported = false;
  if (d.qop && !qop_offers_auth(*d.qop)) {
    logprintf(log_normal, _("Unsupported quality of protection '%s'.\n"), escnonprint(d.qop->c_str()));
    unsupported = true;
  } else if (!md) {
    logprintf(log_normal, _("Unsupported algorithm '%s'.\n"), escnonprint(d.algorithm->c_str()));
    unsupported = true;
  }
  if (unsupported) {
    *result = RC_AUTH_ATTR_UNSUPPORTED;
    return std::nullopt;
  }
  if (!d.realm || !d.nonce || user.empty() || path.empty() || method.empty() || d.bad_text) {
    *result = RC_AUTH_ATTR_MISSING;
    return std::nullopt;
  }

  const std::string &realm = *d.realm;
  const std::string &nonce = *d.nonce;
  const bool use_qop = d.qop.has_value();
  std::string cnonce;
  std::string ha1 = digest_hex(md, std::string(user) + ":" + realm + ":" + std::string(password));
  if (sess) {
    cnonce = make_cnonce();
    ha1 = digest_hex(md, ha1 + ":" + nonce + ":" + cnonce);
  }
  std::string ha2 = digest_hex(md, std::string(method) + ":" + std::string(path));
  std::string response;
  if (use_qop) {
    if (cnonce.empty())
      cnonce = make_cnonce();
    response = digest_hex(md, ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2);
  } else {
    // A server without qop (RFC 2069) gets the plain form.
    response = digest_hex(md, ha1 + ":" + nonce + ":" + ha2);
  }

  std::string out = "Digest username=\"" + quoted(user) + "\", realm=\"" + quoted(realm) +
                    "\", nonce=\"" + quoted(nonce) + "\", uri=\"" + quoted(path) +
                    "\", response=\"" + response + "\"";
  if (use_qop)
    out += ", qop=auth, nc=00000001, cnonce=\"" + cnonce + "\"";
  if (d.opaque)
    out += ", opaque=\"" + quoted(*d.opaque) + "\"";
  if (d.algorithm)
    out += ", algorithm=\"" + quoted(*d.algorithm) + "\"";
  return out;
}
