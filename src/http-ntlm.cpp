// NTLM version 1 messages and responses. DES comes from
// OpenSSL (two-key triple DES with equal halves is single DES, and stays in
// the default provider); MD4 is ours, since OpenSSL 3 keeps it in the legacy
// provider only.
#include "http-ntlm.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "kelm.h"
#include "log.h"
#include "utils.h"

namespace {

// ------------------------------------------------------------------ MD4

std::uint32_t rotl(std::uint32_t x, int n)
{
  // n must stay between 1 and 31: at 0 the right shift would be by 32, which is undefined for a
  // 32-bit value. The shift tables below use 3 to 19.
  return (x << n) | (x >> (32 - n));
}

// Folds one 64-byte block into state in place, so a message is hashed by calling this on its
// blocks in order with the same state.
void md4_block(std::uint32_t state[4], const unsigned char block[64])
{
  std::uint32_t x[16];
  // Words are read little-endian byte by byte, whatever the host's byte order or the block's
  // alignment: bytes 01 02 03 04 give 0x04030201. Widening before the shift keeps the top byte out
  // of a signed int.
  for (int i = 0; i < 16; ++i)
    x[i] = static_cast<std::uint32_t>(block[4 * i]) |
           static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<std::uint32_t>(block[4 * i + 2]) << 16 |
           static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
  auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (x & y) | (x & z) | (y & z);
  };
  auto h = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };

  // The three rounds differ only in their function, word order, shifts
  // and added constant.
  auto round = [&](auto fn, const int order[16], const int shifts[4], std::uint32_t constant) {
    for (int i = 0; i < 16; ++i) {
      // t needs the old a, b, c and d, so it is computed before the four variables change roles.
      // After 16 steps the roles have gone round four times and the next round starts lined up.
      std::uint32_t t = a + fn(b, c, d) + x[order[i]] + constant;
      a = d;
      d = c;
      c = b;
      b = rotl(t, shifts[i % 4]);
    }
  };
  static const int k1[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static const int k2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static const int k3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  static const int r1[4] = {3, 7, 11, 19};
  static const int r2[4] = {3, 5, 9, 13};
  static const int r3[4] = {3, 9, 11, 15};
  round(f, k1, r1, 0);
  round(g, k2, r2, 0x5A827999u);
  round(h, k3, r3, 0x6ED9EBA1u);
  // The block's starting state is added back modulo 2^32; without this step the result would not
  // be MD4.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// ------------------------------------------------------------------ DES

struct cipher_ctx_deleter {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Spreads 56 key bits over 8 bytes with odd parity.
void setup_des_key(const unsigned char key56[7], unsigned char key[8])
{
  // Each output byte takes the next seven key bits in its upper seven positions. With FF followed
  // by six zero bytes, key[0] is FF and key[1] is 80 before the parity step.
  key[0] = key56[0];
  key[1] = static_cast<unsigned char>((key56[0] << 7) | (key56[1] >> 1));
  key[2] = static_cast<unsigned char>((key56[1] << 6) | (key56[2] >> 2));
  key[3] = static_cast<unsigned char>((key56[2] << 5) | (key56[3] >> 3));
  key[4] = static_cast<unsigned char>((key56[3] << 4) | (key56[4] >> 4));
  key[5] = static_cast<unsigned char>((key56[4] << 3) | (key56[5] >> 5));
  key[6] = static_cast<unsigned char>((key56[5] << 2) | (key56[6] >> 6));
  key[7] = static_cast<unsigned char>(key56[6] << 1);
  for (int i = 0; i < 8; ++i) {
    // The lowest bit may still hold a bit that belongs to the next group, so it is cleared before
    // counting. FF becomes FE, which already has seven ones and stays FE; 00 becomes 01.
    unsigned char b = key[i] & 0xFE;
    int ones = __builtin_popcount(b);
    key[i] = static_cast<unsigned char>(b | ((ones & 1) ? 0 : 1));
  }
}

// One DES-ECB block under a 7-byte key. Zeros out on a crypto failure.
void des_encrypt(const unsigned char key56[7], const unsigned char in[8], unsigned char out[8])
{
  unsigned char key[16];
  setup_des_key(key56, key);
  std::memcpy(key + 8, key, 8);
  // in and out must not overlap, because out is cleared before in is read.
  std::memset(out, 0, 8);
  std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_deleter> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The input is exactly one block and padding is off, so the single update call yields all 8
  // bytes and no final call is needed.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, in, 8) != 1 || len != 8)
    std::memset(out, 0, 8);
  // Runs after success and failure alike; unlike a plain memset, this wipe is not optimized away.
  OPENSSL_cleanse(key, sizeof key);
}

// ------------------------------------------------------------- messages

void put16(unsigned char *p, std::size_t v)
{
  // Low byte first. Bits above the sixteenth are dropped, which the callers avoid: their largest
  // value is ntlm_type3_max, 256.
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

// A security buffer: length, allocated length, offset, two zero bytes.
void put_buffer(unsigned char *p, std::size_t length, std::size_t offset)
{
  put16(p, length);
  put16(p + 2, length);
  put16(p + 4, offset);
  put16(p + 6, 0);
}

const unsigned char ntlm_signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// The challenge sits at offset 24 of a type-2 message; a message too short
// to hold it cannot be answered.
constexpr std::size_t type2_challenge_offset = 24;
constexpr std::size_t type2_min = type2_challenge_offset + 8;

// A fixed 32-byte message whose two buffers are empty and point at its end, offset 32. It depends
// on neither user nor password, and a value is always returned.
std::optional<std::string> type1_message()
{
  unsigned char msg[32] = {};
  std::memcpy(msg, ntlm_signature, 8);
  msg[8] = 1;
  msg[12] = 0x02;
  msg[13] = 0x02;
  put_buffer(msg + 16, 0, 32);
  put16(msg + 22, 0);
  put_buffer(msg + 24, 0, 32);
  put16(msg + 30, 0);
  return "NTLM " + base64_encode(std::string_view(reinterpret_cast<char *>(msg), sizeof msg));
}

// Lays out a 64-byte header, then domain, user, LM response and NT response. For "CORP\alice" the
// user starts at 68, the responses at 73 and 97, and the total is 121 bytes.
std::optional<std::string> type3_message(const ntlmdata &ntlm, std::string_view user_text,
                                         std::string_view password)
{
  std::string_view domain, user = user_text;
  // A backslash wins over a slash wherever it stands, and only the first one splits: "a/b\c" gives
  // domain "a/b" and user "c". Without a separator the domain stays empty.
  std::size_t sep = user_text.find('\\');
  if (sep == std::string_view::npos)
    sep = user_text.find('/');
  if (sep != std::string_view::npos) {
    domain = user_text.substr(0, sep);
    user = user_text.substr(sep + 1);
  }

  const std::size_t header = 64;
  // The 48 bytes are the two responses, which leaves 144 for domain and user together. The check
  // comes before any hash is computed, so the early return has nothing to wipe.
  const std::size_t total = header + domain.size() + user.size() + 48;
  // Every field must lie inside the message; a longer one is not sent.
  if (total > ntlm_type3_max) {
    DEBUGP(("User and domain too long for a type-3 NTLM message.\n"));
    return std::nullopt;
  }

  unsigned char lm_hash[21], nt_hash[21], lm_resp[24], nt_resp[24];
  ntlm_lm_hash(password, lm_hash);
  ntlm_nt_hash(password, nt_hash);
  ntlm_calc_resp(lm_hash, ntlm.nonce, lm_resp);
  ntlm_calc_resp(nt_hash, ntlm.nonce, nt_resp);

  std::vector<unsigned char> msg(total, 0);
  const std::size_t user_off = header + domain.size();
  const std::size_t lm_off = user_off + user.size();
  const std::size_t nt_off = lm_off + 24;
  std::memcpy(msg.data(), ntlm_signature, 8);
  msg[8] = 3;
  // Offsets count from the start of the message and must match where the copies below put the
  // data.
  put_buffer(&msg[12], 24, lm_off);
  put_buffer(&msg[20], 24, nt_off);
  put_buffer(&msg[28], domain.size(), header);
  put_buffer(&msg[36], user.size(), user_off);
  put_buffer(&msg[44], 0, lm_off);
  put_buffer(&msg[52], 0, total);
  msg[60] = 0x01;
  msg[61] = 0x82;
  // std::copy: an empty domain or user has no data pointer to copy from.
  std::copy(domain.begin(), domain.end(), msg.begin() + static_cast<std::ptrdiff_t>(header));
  std::copy(user.begin(), user.end(), msg.begin() + static_cast<std::ptrdiff_t>(user_off));
  std::memcpy(&msg[lm_off], lm_resp, 24);
  std::memcpy(&msg[nt_off], nt_resp, 24);
  // The hashes are enough to compute responses without the password, so they are wiped as soon as
  // both responses exist.
  OPENSSL_cleanse(lm_hash, sizeof lm_hash);
  OPENSSL_cleanse(nt_hash, sizeof nt_hash);

  std::string out =
      "NTLM " + base64_encode(std::string_view(reinterpret_cast<char *>(msg.data()), total));
  // The wipe has to follow the encoding, which reads msg through a view.
  OPENSSL_cleanse(msg.data(), msg.size());
  return out;
}

} // namespace

// ------------------------------------------------------------------ API

void ntlm_md4(const void *data, std::size_t length, unsigned char digest[16])
{
  std::uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  const unsigned char *p = static_cast<const unsigned char *>(data);
  std::size_t left = length;
  while (left >= 64) {
    md4_block(state, p);
    p += 64;
    left -= 64;
  }
  unsigned char tail[128] = {};
  std::memcpy(tail, p, left);
  tail[left] = 0x80;
  // The tail needs one 0x80 byte and eight length bytes. 55 leftover bytes just fill one block (55
  // + 1 + 8 = 64); 56 need a second.
  std::size_t tail_len = left < 56 ? 64 : 128;
  // Counts the whole message, not just the tail, and is stored low byte first: a length of 3 gives
  // 24, so tail[56] is 0x18.
  std::uint64_t bits = static_cast<std::uint64_t>(length) * 8;
  for (int i = 0; i < 8; ++i)
    tail[tail_len - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  md4_block(state, tail);
  if (tail_len == 128)
    md4_block(state, tail + 64);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<unsigned char>(state[i] >> (8 * j));
}

// Only the first 14 bytes count, and shorter passwords are padded with zeros. Just a to z are
// raised, independent of the locale; other bytes pass unchanged. Each 7-byte half is a DES key for
// the same constant block.
void ntlm_lm_hash(std::string_view password, unsigned char hash[21])
{
  static const unsigned char magic[8] = {0x4B, 0x47, 0x53, 0x21, 0x40, 0x23, 0x24, 0x25};
  unsigned char pw[14] = {};
  for (std::size_t i = 0; i < 14 && i < password.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(password[i]);
    pw[i] = (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
  }
  // Bytes 16 to 20 stay zero after the two encryptions; ntlm_calc_resp reads them as part of its
  // third key.
  std::memset(hash, 0, 21);
  des_encrypt(pw, magic, hash);
  des_encrypt(pw + 7, magic, hash + 8);
  OPENSSL_cleanse(pw, sizeof pw);
}

void ntlm_nt_hash(std::string_view password, unsigned char hash[21])
{
  // Each password byte becomes two, with a zero high byte after it: "ab" is hashed as 61 00 62 00.
  std::vector<unsigned char> wide(password.size() * 2, 0);
  for (std::size_t i = 0; i < password.size(); ++i)
    wide[2 * i] = static_cast<unsigned char>(password[i]);
  std::memset(hash, 0, 21);
  ntlm_md4(wide.data(), wide.size(), hash);
  if (!wide.empty())
    OPENSSL_cleanse(wide.data(), wide.size());
}

void ntlm_calc_resp(const unsigned char hash[21], const unsigned char challenge[8],
                    unsigned char response[24])
{
  // The 21 bytes serve as three 7-byte keys, each encrypting the same challenge. The third
  // consists of the last two hash bytes and the five zeros.
  des_encrypt(hash, challenge, response);
  des_encrypt(hash + 7, challenge, response + 8);
  des_encrypt(hash + 14, challenge, response + 16);
}

// Advances the handshake state that ntlm_output then acts on. Each refusal returns before ntlm is
// written, so state and nonce keep their earlier values.
bool ntlm_input(ntlmdata *ntlm, std::string_view header)
{
  if (header.substr(0, 4) != "NTLM")
    return false;
  header.remove_prefix(4);
  // Trimming makes a bare "NTLM" and one followed only by blanks count alike as the empty
  // challenge.
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t'))
    header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t' ||
                             header.back() == '\r' || header.back() == '\n'))
    header.remove_suffix(1);

  if (!header.empty()) {
    DEBUGP(("Received a type-2 NTLM message.\n"));
    if (header.size() > ntlm_challenge_max)
      return false;
    std::optional<std::string> msg = base64_decode(header);
    if (!msg)
      return false;
    // A message too short to carry the challenge would be answered with a
    // stale one: refuse it.
    if (msg->size() < type2_min)
      return false;
    // A valid challenge is taken in any state, so it also replaces the nonce of an earlier one.
    ntlm->state = ntlm_type2;
    std::memcpy(ntlm->nonce, msg->data() + type2_challenge_offset, 8);
    return true;
  }
  // An empty challenge asks to begin, so a second one means the server did not go on with the
  // handshake. The state is not reset here; a new start needs a fresh ntlmdata.
  if (ntlm->state >= ntlm_type1) {
    DEBUGP(("Unexpected empty NTLM message.\n"));
    return false;
  }
  DEBUGP(("Empty NTLM message, starting transaction.\n"));
  ntlm->state = ntlm_type1;
  return true;
}

std::optional<std::string> ntlm_output(ntlmdata *ntlm, const std::optional<std::string> &user,
                                       const std::optional<std::string> &password,
                                       bool *finished)
{
  *finished = false;
  switch (ntlm->state) {
  case ntlm_type2: {
    DEBUGP(("Creating a type-3 NTLM message.\n"));
    // A missing user or password is sent as empty text. The password may be a temporary string,
    // which lives only until this statement ends, so type3_message must not keep its view.
    std::optional<std::string> out =
        type3_message(*ntlm, user ? *user : std::string_view(), password ? *password : "");
    if (!out)
      return std::nullopt;
    // Set only once a message exists. The transaction reads this state to learn that its request
    // carries a type-3 message, which counts only on the current connection.
    ntlm->state = ntlm_type3;
    *finished = true;
    return out;
  }
  case ntlm_type3:
    *finished = true;
    return std::nullopt;
  default:
    // Covers both ntlm_none and ntlm_type1, and leaves the state alone: ntlm_input moves it on
    // when the server's challenge arrives.
    DEBUGP(("Creating a type-1 NTLM message.\n"));
    return type1_message();
  }
}
