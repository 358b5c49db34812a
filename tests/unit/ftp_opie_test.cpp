#include "ftp-opie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The MD5 vectors of the one-time-password standard (seeds given there in
// mixed case: hashed in lower case).
TEST(FtpOpie, StandardVectors)
{
  struct vector_case {
    const char *pass_phrase;
    const char *seed;
    int sequence;
    const char *words;
  };
  const std::vector<vector_case> cases = {
      {"This is a test.", "TeSt", 0, "INCH SEA ANNE LONG AHEM TOUR"},
      {"This is a test.", "TeSt", 1, "EASE OIL FUM CURE AWRY AVIS"},
      {"This is a test.", "TeSt", 99, "BAIL TUFT BITS GANG CHEF THY"},
      {"AbCdEfGhIjK", "alpha1", 0, "FULL PEW DOWN ONCE MORT ARC"},
      {"AbCdEfGhIjK", "alpha1", 1, "FACT HOOF AT FIST SITE KENT"},
      {"AbCdEfGhIjK", "alpha1", 99, "BODE HOP JAKE STOW JUT RAP"},
      {"OTP's are good", "correct", 0, "ULAN NEW ARMY FUSE SUIT EYED"},
      {"OTP's are good", "correct", 1, "SKIM CULT LOB SLAM POE HOWL"},
      {"OTP's are good", "correct", 99, "LONG IVY JULY AJAR BOND LEE"},
  };
  for (const vector_case &c : cases) {
    SCOPED_TRACE(std::string(c.seed) + " " + std::to_string(c.sequence));
    EXPECT_STREQ(skey_response(c.sequence, c.seed, c.pass_phrase), c.words);
  }
  // The seed's case does not matter; the pass phrase's does.
  EXPECT_STREQ(skey_response(0, "TEST", "This is a test."), "INCH SEA ANNE LONG AHEM TOUR");
  EXPECT_STRNE(skey_response(0, "test", "this is a test."), "INCH SEA ANNE LONG AHEM TOUR");
}

TEST(FtpOpie, EncodingOfKnownKeys)
{
  char buf[skey_response_size];
  const unsigned char zero[8] = {};
  EXPECT_STREQ(btoe(buf, zero), "A A A A A A");
  const unsigned char ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // 32 groups of 3 sum to 96, whose low two bits are 0: the last word's
  // checksum bits stay zero; every other word is the last of the dictionary.
  EXPECT_STREQ(btoe(buf, ones), "YOKE YOKE YOKE YOKE YOKE YEAR");
  const unsigned char key[8] = {0x9E, 0x87, 0x61, 0x34, 0xD9, 0x04, 0x99, 0xDD};
  EXPECT_STREQ(btoe(buf, key), "INCH SEA ANNE LONG AHEM TOUR");
}

TEST(FtpOpie, ExtractTakesBitsFromTheMostSignificantEnd)
{
  const unsigned char bytes[4] = {0xA5, 0x0F, 0xF0, 0x00};
  EXPECT_EQ(extract(bytes, 0, 2), 2u);     // 10
  EXPECT_EQ(extract(bytes, 0, 11), 0x528u); // 1010 0101 000
  EXPECT_EQ(extract(bytes, 4, 8), 0x50u);
  EXPECT_EQ(extract(bytes, 12, 8), 0xFFu);
}

TEST(FtpOpie, SequenceIsBounded)
{
  std::string at_bound = skey_response(static_cast<int>(skey_max_sequence), "s", "p");
  EXPECT_EQ(skey_response(1 << 30, "s", "p"), at_bound);
  EXPECT_EQ(std::string(skey_response(-5, "s", "p")), skey_response(0, "s", "p"));
}

} // namespace
