// Fuzz target: single header values a server sends: Content-Range,
// Content-Disposition (the name a file is saved under), HTTP dates and
// Digest challenges. The first byte picks the parser; the rest is the value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http-auth.h"
#include "http-header.h"
#include "http.h"
#include "init.h"
#include "log.h"

namespace {

using fuzz::check;

void content_range(std::string_view v)
{
  wgint first = -7, last = -7, length = -7;
  if (parse_content_range(v, &first, &last, &length)) {
    check(first >= 0 && last >= first, "range inverted or negative", v);
    check(length == -1 || last < length, "range beyond the length", v);
  } else {
    check(first == -7 && last == -7 && length == -7, "outputs changed on failure", v);
  }
}

// A name taken from a server never leaves the download directory and is
// never hidden.
void content_disposition(std::string_view v)
{
  std::string name = "untouched";
  if (parse_content_disposition(v, &name)) {
    check(!name.empty(), "empty name", v);
    check(name[0] != '.', "name begins with a dot", v);
    for (unsigned char c : name) {
      check(c != '/' && c != '\\', "separator in name", v);
      check(c >= 0x20 && c != 0x7f, "control byte in name", v);
    }
  } else {
    check(name == "untouched", "name changed on failure", v);
  }
  // The parameter walker ends on any text.
  std::string_view cursor = v;
  std::string_view pname;
  std::optional<std::string_view> pvalue;
  bool encoded = false;
  std::size_t steps = 0;
  while (extract_param(&cursor, &pname, &pvalue, ';', &encoded)) {
    check(++steps <= v.size() + 1, "parameter walk does not end", v);
    rfc2231_kind kind = modify_param_name(&pname);
    if (pvalue)
      modify_param_value(&*pvalue, kind);
  }
}

// A parsed date printed in the preferred form parses back to itself.
void date(std::string_view v)
{
  std::string text(v);
  std::time_t t = http_atotm(text.c_str());
  (void)check_end(text.c_str());
  if (t == -1)
    return;
  struct tm tm {};
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 1)
    return;
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm) == 0)
    return;
  check(http_atotm(buf) == t, "date does not survive printing", v);
}

// The answer to a Digest challenge never breaks the request head, and its
// quoted values close where they should: every quote inside one is escaped.
void digest_challenge(std::string_view v)
{
  std::string challenge = "Digest " + std::string(v);
  result_code rc = RC_OK;
  std::optional<std::string> cred =
      digest_authentication_encode(challenge, "u\"s", "p", "GET", "/x", &rc);
  (void)digest_challenge_stale_p(challenge);
  if (!cred) {
    check(rc == RC_AUTH_ATTR_MISSING || rc == RC_AUTH_ATTR_UNSUPPORTED, "no reason given", v);
    return;
  }
  check(rc == RC_OK, "credential with a failure code", v);
  bool in_quotes = false;
  std::size_t quoted_values = 0;
  for (std::size_t i = 0; i < cred->size(); ++i) {
    unsigned char c = static_cast<unsigned char>((*cred)[i]);
    check(c >= 0x20 && c != 0x7f, "control byte in the credential", v);
    if (in_quotes && c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      in_quotes = !in_quotes;
      quoted_values += in_quotes ? 1 : 0;
    }
  }
  check(!in_quotes, "unterminated quoted value", v);
  // username, realm, nonce, uri and response at least.
  check(quoted_values >= 5, "quoted values run together", v);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("header_values_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size == 0)
    return 0;
  fuzz::reset_quiet_settings();
  std::string_view v(reinterpret_cast<const char *>(data + 1), size - 1);
  switch (data[0] % 4) {
  case 0:
    content_range(v);
    break;
  case 1:
    content_disposition(v.substr(0, content_disposition_max));
    break;
  case 2:
    // Dates reach the parser as C strings.
    date(v.substr(0, v.find('\0')));
    break;
  default:
    digest_challenge(v.substr(0, content_disposition_max));
    break;
  }
  return 0;
}
