#include "http-auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http-header.h"
#include "http.h"
#include "http-ntlm.h"
#include "init.h"
#include "url.h"

namespace {

// RFC 7617, section 2.
TEST(Basic, Rfc7617ExampleAndEmptyPassword)
{
  EXPECT_EQ(basic_authentication_encode("Aladdin", "open sesame"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // An empty password keeps the colon: the two bytes u: encode to three characters and one padding
  // sign, dTo=.
  EXPECT_EQ(basic_authentication_encode("u", ""), "Basic dTo=");
}

// Fixes the client nonce for each test. TearDown also runs after a failed ASSERT, so the fixed
// value cannot leak into the test that wants random nonces.
struct digest_fixture : ::testing::Test {
  void SetUp() override { digest_set_cnonce_for_testing("0a4f113b"); }
  void TearDown() override { digest_set_cnonce_for_testing(std::nullopt); }
};

// RFC 2617, section 3.5.
const char rfc2617_challenge[] =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// From the offered list auth,auth-int the answer picks auth. The whole text is compared, so the
// order of the fields counts, as does the form of qop and nc, which stand without quotes.
TEST_F(digest_fixture, Rfc2617ExampleWithAuthFromAQopList)
{
  result_code rc = RC_OK;
  std::optional<std::string> cred = digest_authentication_encode(
      rfc2617_challenge, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", &rc);
  ASSERT_TRUE(cred);
  EXPECT_EQ(rc, RC_OK);
  EXPECT_EQ(*cred,
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
            "response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, "
            "cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

// RFC 7616, section 3.9.1: the SHA-256 example.
TEST(Digest, Rfc7616Sha256Example)
{
  // The nonce of the published example replaces the fixture's; it is released again before the
  // first ASSERT, which could leave the test early.
  digest_set_cnonce_for_testing("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
  result_code rc = RC_OK;
  std::optional<std::string> cred = digest_authentication_encode(
      "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
      "Mufasa", "Circle of Life", "GET", "/dir/index.html", &rc);
  digest_set_cnonce_for_testing(std::nullopt);
  ASSERT_TRUE(cred);
  EXPECT_NE(cred->find("response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""),
            std::string::npos)
      << *cred;
  EXPECT_NE(cred->find(", algorithm=\"SHA-256\""), std::string::npos);
}

// On the wire the realm is a\"b\\c, which means a"b\c. The hash needs the plain form, but the
// answer has to carry the escapes again, or the inner quote would end the realm early.
TEST_F(digest_fixture, QuotedPairsReadAndWrittenBack)
{
  result_code rc = RC_OK;
  std::optional<std::string> cred = digest_authentication_encode(
      "Digest realm=\"a\\\"b\\\\c\", nonce=\"n\", qop=auth", "u", "p", "GET", "/x", &rc);
  ASSERT_TRUE(cred);
  EXPECT_NE(cred->find("realm=\"a\\\"b\\\\c\", nonce=\"n\""), std::string::npos) << *cred;
  // The value of stale is compared in any letter case, and the word counts just as a parameter of
  // a Digest challenge: inside the quoted realm of a Basic one it means nothing.
  EXPECT_TRUE(digest_challenge_stale_p("Digest realm=\"r\", nonce=\"n\", stale=TRUE"));
  EXPECT_FALSE(digest_challenge_stale_p("Digest realm=\"r\", nonce=\"n\", stale=false"));
  EXPECT_FALSE(digest_challenge_stale_p("Basic realm=\"stale=true\""));
}

// A missing or unusable attribute must give no credential and a result code that tells the cause.
// A nonce with a line break counts as missing; echoed back, it would start a header line of its
// own.
TEST_F(digest_fixture, ChallengeVariants)
{
  const struct {
    const char *name;
    std::string challenge;
    result_code rc;
    // Also tells whether a credential is expected at all: null means that the call must return
    // none.
    const char *contains; // in the credential, when one is expected
  } cases[] = {
      {"names in any case", "Digest Realm=\"r\", NONCE=\"n\", Qop=\"auth\"", RC_OK, "realm=\"r\""},
      {"auth-int only", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",
       RC_AUTH_ATTR_UNSUPPORTED, nullptr},
      {"unknown algorithm", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-512-256",
       RC_AUTH_ATTR_UNSUPPORTED, nullptr},
      {"no nonce", "Digest realm=\"r\", qop=\"auth\"", RC_AUTH_ATTR_MISSING, nullptr},
      {"no realm", "Digest nonce=\"n\", qop=\"auth\"", RC_AUTH_ATTR_MISSING, nullptr},
      {"control byte in nonce", "Digest realm=\"r\", nonce=\"a\r\nX-Evil: 1\", qop=\"auth\"",
       RC_AUTH_ATTR_MISSING, nullptr},
      {"no qop: RFC 2069 form", "Digest realm=\"r\", nonce=\"n\"", RC_OK, "response=\""},
      {"algorithm echoed", "Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=MD5", RC_OK,
       ", algorithm=\"MD5\""},
  };
  for (const auto &c : cases) {
    // Preset to success, so a refusal shows up just when the call stores its own code.
    result_code rc = RC_OK;
    std::optional<std::string> cred =
        digest_authentication_encode(c.challenge, "u", "p", "GET", "/x", &rc);
    EXPECT_EQ(rc, c.rc) << c.name;
    EXPECT_EQ(cred.has_value(), c.contains != nullptr) << c.name;
    if (cred && c.contains) {
      EXPECT_NE(cred->find(c.contains), std::string::npos) << c.name << ": " << *cred;
    }
  }
}


TEST_F(digest_fixture, NoQopAndMd5SessComputations)
{
  result_code rc = RC_OK;
  // RFC 2069: response = MD5(HA1:nonce:HA2), no nc or cnonce.
  std::optional<std::string> plain = digest_authentication_encode(
      "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
      "Mufasa", "Circle Of Life", "GET", "/dir/index.html", &rc);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("cnonce"), std::string::npos);
  EXPECT_NE(plain->find("response=\"670fd8c2df070c60b045671b8b24ff02\""), std::string::npos)
      << *plain;

  // MD5-sess: HA1 = MD5(MD5(user:realm:pass):nonce:cnonce), one cnonce throughout.
  std::optional<std::string> sess = digest_authentication_encode(
      "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=\"MD5-sess\"", "u", "p", "GET",
      "/x", &rc);
  ASSERT_TRUE(sess);
  // HA1 = md5(md5("u:r:p") ":n:0a4f113b"), HA2 = md5("GET:/x").
  EXPECT_NE(sess->find("response=\"3d786447eca0a10a9e9c961284b566d5\""), std::string::npos)
      << *sess;
  // The nonce sent must be the one that went into HA1, otherwise the server could not compute the
  // same response.
  EXPECT_NE(sess->find("cnonce=\"0a4f113b\""), std::string::npos);
  EXPECT_NE(sess->find("algorithm=\"MD5-sess\""), std::string::npos);
  EXPECT_EQ(rc, RC_OK);
}

TEST(Digest, RandomClientNoncesAreEightHexDigitsAndDiffer)
{
  result_code rc = RC_OK;
  // Cuts the nonce out of the credential. The text cnonce=" has 8 characters, so the value starts
  // at at + 8 and runs to the next quote.
  auto cnonce_of = [&rc]() {
    std::optional<std::string> c = digest_authentication_encode(
        "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "u", "p", "GET", "/", &rc);
    std::size_t at = c->find("cnonce=\"");
    return c->substr(at + 8, c->find('"', at + 8) - at - 8);
  };
  std::string a = cnonce_of(), b = cnonce_of(), c = cnonce_of();
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Fails just when all three are equal. A single chance match of two 32-bit values is let
  // through, so the test does not fail at random.
  EXPECT_FALSE(a == b && b == c);
}

TEST(DumpHash, LowercaseHex)
{
  unsigned char d[16];
  // Multiplying by 17 gives bytes whose two hex digits are the same: 1 gives 0x11 and 15 gives
  // 255, 0xff. Small values such as 0x00 show that leading zeros are kept.
  for (int i = 0; i < 16; ++i)
    d[i] = static_cast<unsigned char>(i * 17);
  // Two digits for each of the 16 bytes and the closing NUL.
  char buf[33];
  dump_hash(buf, d);
  EXPECT_STREQ(buf, "00112233445566778899aabbccddeeff");
}

// Turns a URL into the key under which credentials are remembered. A text that does not parse
// fails the test and gives an empty key, so the caller does not dereference null.
std::string origin_of(const char *text)
{
  std::unique_ptr<url> u = url_parse(text, nullptr, true).url;
  EXPECT_TRUE(u) << text;
  return u ? http_origin_key(*u) : "";
}

// Regression: basic_creds_never_preemptive_over_plain_http_after_https.
TEST(BasicMemory, KeyedBySchemeHostAndPort)
{
  // Called at both ends of the test because the register of hosts is shared; an entry from
  // elsewhere could turn an expected false into true.
  http_cleanup();
  register_basic_auth_host(origin_of("https://h.test:8443/a"));
  const struct {
    const char *url;
    bool preemptive;
  } cases[] = {
      {"https://h.test:8443/other", true},
      {"https://H.TEST:8443/", true},
      {"http://h.test:8443/", false},
      {"https://h.test/", false},
      {"https://g.test:8443/", false},
  };
  for (const auto &c : cases) {
    request_ptr req = request_new("GET", "/");
    EXPECT_EQ(maybe_send_basic_creds(origin_of(c.url), "u", "p", *req), c.preemptive) << c.url;
    // Removing the header tells whether it was there, so the return value above is checked against
    // the request itself.
    EXPECT_EQ(request_remove_header(*req, "Authorization"), c.preemptive) << c.url;
  }
  http_cleanup();
}

TEST(SchemeSelection, KnownSchemesAndDispatch)
{
  // The scheme name must be a whole word: "Basically" begins with Basic but is not known, while
  // "basic" without parameters is.
  const struct {
    const char *challenge;
    bool known;
  } schemes[] = {
      {"Basic realm=\"r\"", true}, {"basic", true},          {"Digest realm=\"r\"", true},
      {"NTLM", true},                {"NTLM TlRMTVNTUAAC", true}, {"Negotiate abc", false},
      {"Basically", false},          {"Bearer x", false},     {"", false},
  };
  for (const auto &c : schemes)
    EXPECT_EQ(known_authentication_scheme_p(c.challenge), c.known) << c.challenge;

  bool finished = false;
  result_code rc = RC_OK;
  std::optional<std::string> b =
      create_authorization_line("Basic realm=\"r\"", "Aladdin", "open sesame", "GET", "/", &finished, &rc);
  EXPECT_EQ(b.value_or(""), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_TRUE(finished);

  // Reset because the Basic call has just set it; otherwise the check after the Digest call would
  // prove nothing.
  finished = false;
  std::optional<std::string> d = create_authorization_line(
      "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "u", "p", "GET", "/x", &finished, &rc);
  ASSERT_TRUE(d);
  // rfind with position 0 looks at the start alone, so this asks whether the line begins with the
  // text.
  EXPECT_EQ(d->rfind("Digest username=\"u\"", 0), 0u);
  EXPECT_TRUE(finished);
}

// One 401 answer of an exchange and what the exchange makes of it.
struct challenge_step {
  std::vector<const char *> offered; // the WWW-Authenticate values
  result_code rc;
  const char *scheme = nullptr; // the Authorization scheme set, null: none
};

struct exchange_case {
  const char *name;
  bool unasked_basic = false; // Basic sent before any challenge
  std::vector<challenge_step> steps;
};

response_ptr answer_401(const std::vector<const char *> &offered)
{
  std::string head = "HTTP/1.1 401 Unauthorized\r\n";
  for (const char *c : offered)
    head += std::string("WWW-Authenticate: ") + c + "\r\n";
  return resp_new(head + "\r\n");
}

// The scheme word of the request's Authorization header, "" without one.
std::string authorization_scheme(const request &req)
{
  const std::string head = request_serialize(req, head_copy::wire);
  const std::string field = "\r\nAuthorization: ";
  const std::size_t at = head.find(field);
  if (at == std::string::npos)
    return "";
  const std::size_t from = at + field.size();
  return head.substr(from, head.find_first_of(" \r", from) - from);
}

TEST(AuthExchange, ChoosesTheStrongestUsableChallengeAndKnowsWhenToStop)
{
  const char digest[] = "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"";
  const char stale[] = "Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", stale=true";
  const char no_nonce[] = "Digest realm=\"r\"";
  const char basic[] = "Basic realm=\"r\"";
  const exchange_case cases[] = {
      {.name = "digest_before_basic",
       .steps = {{.offered = {basic, digest}, .rc = RC_OK, .scheme = "Digest"}}},
      {.name = "final_answer_refused",
       .steps = {{.offered = {basic}, .rc = RC_OK, .scheme = "Basic"},
                 {.offered = {basic}, .rc = RC_AUTH_FAILED, .scheme = "Basic"}}},
      {.name = "stale_nonce_answered_once",
       .steps = {{.offered = {digest}, .rc = RC_OK, .scheme = "Digest"},
                 {.offered = {stale}, .rc = RC_OK, .scheme = "Digest"},
                 {.offered = {stale}, .rc = RC_AUTH_FAILED, .scheme = "Digest"}}},
      {.name = "unusable_digest_gives_way",
       .steps = {{.offered = {no_nonce, basic}, .rc = RC_OK, .scheme = "Basic"}}},
      {.name = "only_unusable_digest",
       .steps = {{.offered = {no_nonce}, .rc = RC_AUTH_ATTR_MISSING}}},
      {.name = "unknown_scheme", .steps = {{.offered = {"Negotiate abc"}, .rc = RC_AUTH_FAILED}}},
      {.name = "unasked_basic_refused", .unasked_basic = true,
       .steps = {{.offered = {basic}, .rc = RC_AUTH_FAILED, .scheme = "Basic"}}},
  };
  for (const exchange_case &c : cases) {
    defaults();
    startup_options().authnochallenge = c.unasked_basic;
    auth_exchange exchange("http://h.test:80", false);
    request_ptr req = request_new("GET", "/x");
    exchange.send_unasked("u", "p", *req);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const challenge_step &step = c.steps[i];
      EXPECT_EQ(exchange.answer(*answer_401(step.offered), "u", "p", "/x", *req), step.rc)
          << c.name << " step " << i;
      EXPECT_EQ(authorization_scheme(*req), step.scheme ? step.scheme : "")
          << c.name << " step " << i;
    }
  }
  defaults();
}

TEST(AuthExchange, AnsweredBasicIsRememberedOnlyWhenAsked)
{
  for (bool remember : {false, true}) {
    http_cleanup();
    auth_exchange exchange("http://h.test:80", remember);
    request_ptr req = request_new("GET", "/");
    EXPECT_EQ(exchange.answer(*answer_401({"Basic realm=\"r\""}), "u", "p", "/", *req), RC_OK);
    EXPECT_EQ(basic_auth_host_known_p("http://h.test:80"), remember);
  }
  http_cleanup();
}

TEST(AuthExchange, NtlmHandshakeStartsAgainOnlyOnce)
{
  auth_exchange exchange("http://h.test:80", false);
  request_ptr req = request_new("GET", "/");
  EXPECT_FALSE(exchange.ntlm_type3_pending());
  EXPECT_EQ(exchange.restart_ntlm("u", "p", *req), RC_OK);
  EXPECT_EQ(authorization_scheme(*req), "NTLM");
  EXPECT_EQ(exchange.restart_ntlm("u", "p", *req), RC_AUTH_FAILED);
}

} // namespace
