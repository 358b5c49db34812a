// S/Key (RFC 2289, MD5) answers to the one-time-password challenge some FTP
// servers send in reply to USER: six words of the standard dictionary.
//   const char *answer = skey_response(99, "ab12345", password);
#pragma once

// The largest sequence number answered; a challenge with a larger one asks
// for an absurd amount of hashing and is refused by the login.
inline constexpr unsigned skey_max_sequence = 9999;
// Room for six words of up to four letters, five blanks and the terminator.
inline constexpr int skey_response_size = 30;

// The six-word response for sequence, seed (hashed in lower case) and pass
// phrase; a static buffer overwritten by the next call. Sequences above
// skey_max_sequence are taken as skey_max_sequence; 0 or less hash once.
[[nodiscard]] const char *skey_response(int sequence, const char *seed,
                                        const char *pass_phrase);

// Writes the six words of the 8-byte key into buffer (at least
// skey_response_size bytes) and returns it.
char *btoe(char *buffer, const unsigned char *key);

// The length bits (at most 11) at bit start of bytes, counting from the most
// significant bit of the first byte; reads three bytes from start / 8.
[[nodiscard]] unsigned extract(const unsigned char *bytes, int start, int length);
