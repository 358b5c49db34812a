/*
 * Checks NTLM authentication from the MD4 digest up to the finished handshake messages. The hash
 * tests compare raw output with published vectors as hex text. The handshake tests drive one
 * ntlmdata per exchange: ntlm_input takes a challenge header and sets the state, then ntlm_output
 * builds the credential that answers it. Messages are built and unpacked here byte by byte, so the
 * expected offsets don't depend on the code under test.
 */
#include "http-ntlm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils.h"

namespace {

// The high nibble goes out first, so byte 0x1f becomes "1f" and the text reads in the same order
// as the published vectors.
std::string hex(const unsigned char *p, std::size_t n)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The casts stop a negative char from sign-extending into the upper bits: bytes 01 82 give 0x8201.
// There is no bounds check, so the message must hold at least at + 2 bytes.
unsigned le16(const std::string &m, std::size_t at)
{
  return static_cast<unsigned char>(m[at]) | static_cast<unsigned char>(m[at + 1]) << 8;
}

// RFC 1320, appendix A.5.
TEST(Md4, Rfc1320Vectors)
{
  const struct {
    const char *in;
    const char *digest;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  // The 62-character input leaves no room for MD4's padding and length in its 64-byte block, and
  // the 80-character one has data in two blocks, so both exercise multi-block hashing.
  for (const auto &c : cases) {
    unsigned char d[16];
    ntlm_md4(c.in, std::strlen(c.in), d);
    EXPECT_EQ(hex(d, 16), c.digest) << '"' << c.in << '"';
  }
}

// MS-NLMP 4.2.2: user "User", domain "Domain", password "Password",
// server challenge 0123456789abcdef.
const unsigned char nlmp_challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST(NtlmHashes, MsNlmpVersion1Vectors)
{
  unsigned char lm[21], nt[21], resp[24];
  ntlm_lm_hash("Password", lm);
  ntlm_nt_hash("Password", nt);
  // The 16-byte hash is padded with five zero bytes to 21, which ntlm_calc_resp needs for three
  // 7-byte DES keys; each yields 8 of the 24 response bytes.
  EXPECT_EQ(hex(lm, 21), "e52cac67419a9a224a3b108f3fa6cb6d" "0000000000");
  EXPECT_EQ(hex(nt, 21), "a4f49c406510bdcab6824ee7c30fd852" "0000000000");
  ntlm_calc_resp(nt, nlmp_challenge, resp);
  EXPECT_EQ(hex(resp, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  ntlm_calc_resp(lm, nlmp_challenge, resp);
  EXPECT_EQ(hex(resp, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
}

// A failed check here doesn't stop the test, and bad base64 comes back as an empty string, so
// callers should assert the size before indexing.
std::string decode_cred(const std::string &cred)
{
  EXPECT_EQ(cred.substr(0, 5), "NTLM ");
  std::optional<std::string> m = base64_decode(std::string_view(cred).substr(5));
  EXPECT_TRUE(m.has_value());
  return m.value_or("");
}

// A type-2 message of the given length carrying nlmp_challenge at 24.
std::string type2(std::size_t length)
{
  std::string m(length, '\0');
  // Eight bytes include the literal's terminating NUL, which is part of the signature.
  std::memcpy(m.data(), "NTLMSSP", 8);
  m[8] = 2;
  // The challenge occupies bytes 24 to 31, so copying it into anything shorter than 32 would write
  // past the string.
  if (length >= 32)
    std::memcpy(m.data() + 24, nlmp_challenge, 8);
  return "NTLM " + base64_encode(m);
}

TEST(NtlmHandshake, EmptyChallengeGivesType1ThenASecondEmptyOneFails)
{
  ntlmdata st;
  ASSERT_TRUE(ntlm_input(&st, "NTLM"));
  EXPECT_EQ(st.state, ntlm_type1);
  // Starts as the opposite of the expected value, proving that ntlm_output really writes it.
  bool finished = true;
  std::optional<std::string> cred = ntlm_output(&st, "u", "p", &finished);
  ASSERT_TRUE(cred);
  EXPECT_FALSE(finished);
  std::string m = decode_cred(*cred);
  // Type 1 with flags 0x0202, then two empty buffers whose offsets both point at 32, the end of
  // the message.
  const unsigned char expect[32] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0, 2, 2, 0, 0,
                                    0,   0,   0,   0,   32,  0,   0,   0, 0, 0, 0, 0, 32, 0, 0, 0};
  ASSERT_EQ(m.size(), 32u);
  EXPECT_EQ(std::memcmp(m.data(), expect, 32), 0);
  EXPECT_FALSE(ntlm_input(&st, "NTLM"));
  EXPECT_FALSE(ntlm_input(&st, "Basic realm=x"));
  EXPECT_FALSE(ntlm_input(&st, "ntlm"));
}

TEST(NtlmHandshake, Type3CarriesDomainUserAndResponsesInsideTheMessage)
{
  const struct {
    const char *user;
    std::string domain, name;
  } cases[] = {
      {"Domain\\User", "Domain", "User"},
      {"Domain/User", "Domain", "User"},
      {"User", "", "User"},
  };
  for (const auto &c : cases) {
    ntlmdata st;
    ASSERT_TRUE(ntlm_input(&st, type2(48)));
    bool finished = false;
    std::optional<std::string> cred = ntlm_output(&st, std::string(c.user), "Password", &finished);
    ASSERT_TRUE(cred) << c.user;
    EXPECT_TRUE(finished);
    EXPECT_EQ(st.state, ntlm_type3);
    std::string m = decode_cred(*cred);
    // A 64-byte header, the names, and two 24-byte responses: "Domain\User" gives 64 + 6 + 4 + 48
    // = 122.
    ASSERT_EQ(m.size(), 64 + c.domain.size() + c.name.size() + 48);
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(m[8], 3);
    EXPECT_EQ(le16(m, 28), c.domain.size());
    EXPECT_EQ(le16(m, 32), 64u);
    EXPECT_EQ(m.substr(le16(m, 32), le16(m, 28)), c.domain);
    EXPECT_EQ(m.substr(le16(m, 40), le16(m, 36)), c.name);
    EXPECT_EQ(le16(m, 56), m.size()); // session key offset = total length
    EXPECT_EQ(le16(m, 60), 0x8201u);
    // Both lengths must hold before the raw 24-byte reads below. The expected responses equal the
    // version 1 vectors because password and challenge are the same.
    ASSERT_EQ(le16(m, 12), 24u);
    ASSERT_EQ(le16(m, 20), 24u);
    const auto *bytes = reinterpret_cast<const unsigned char *>(m.data());
    EXPECT_EQ(hex(bytes + le16(m, 16), 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(hex(bytes + le16(m, 24), 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    // The handshake is over: nothing more to send.
    EXPECT_FALSE(ntlm_output(&st, std::string(c.user), "Password", &finished));
    EXPECT_TRUE(finished);
  }
}

// Regression: short_type2_still_provides_challenge (32 to 47 bytes hold it).
TEST(NtlmHandshake, ChallengeTakenFromType2OfAnyLengthThatHoldsIt)
{
  const struct {
    std::size_t length;
    bool accepted;
  } cases[] = {{31, false}, {32, true}, {40, true}, {48, true}, {200, true}};
  for (const auto &c : cases) {
    ntlmdata st;
    EXPECT_EQ(ntlm_input(&st, type2(c.length)), c.accepted) << c.length;
    if (c.accepted) {
      EXPECT_EQ(std::memcmp(st.nonce, nlmp_challenge, 8), 0) << c.length;
    }
  }
  ntlmdata st;
  EXPECT_FALSE(ntlm_input(&st, "NTLM !!!notbase64"));
}

// Regression: type3_never_points_past_its_end.
TEST(NtlmHandshake, Type3ThatWouldNotFitIsNotSent)
{
  // 64 header bytes and 48 response bytes leave 144 for domain and user.
  const struct {
    std::size_t domain, user;
    bool sent;
  } cases[] = {{0, 144, true}, {100, 44, true}, {0, 145, false}, {100, 60, false}, {0, 300, false}};
  // The separator isn't sent, so 100 + 44 fits exactly as 0 + 144 does: 64 + 48 + 144 = 256 bytes.
  // One more user byte must be refused.
  for (const auto &c : cases) {
    ntlmdata st;
    ASSERT_TRUE(ntlm_input(&st, type2(48)));
    std::string user = c.domain ? std::string(c.domain, 'd') + "\\" : "";
    user += std::string(c.user, 'u');
    bool finished = false;
    std::optional<std::string> cred = ntlm_output(&st, user, "pw", &finished);
    EXPECT_EQ(cred.has_value(), c.sent) << c.domain << "+" << c.user;
    if (cred) {
      std::string m = decode_cred(*cred);
      EXPECT_LE(m.size(), ntlm_type3_max);
      // Offset field 24 locates the NT response, whose 24 bytes must end inside the message.
      EXPECT_LE(le16(m, 24) + 24u, m.size());
    }
  }
}

} // namespace
