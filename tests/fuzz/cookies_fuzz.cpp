// Fuzz target: cookies from servers and from cookie files.
// Byte 0, bits 0-1 pick the host that sends the cookies; bit 2 makes the
// rest a cookie file to load instead of Set-Cookie values (one per line).
// Whatever the jar holds must go out in a Cookie header without line
// breaks, and must survive a save and a load unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "cookies.h"
#include "init.h"
#include "log.h"

namespace {

// One path serves every input: it first holds the raw cookie file, when bit 2 asks for one, and is
// then overwritten by the saved jar.
std::string jar_file;

using fuzz::check;

// Having no header for this host and path is a valid outcome; one that is returned must hold text.
void check_header(cookie_jar &jar, const char *host, const char *path, bool secure)
{
  std::optional<std::string> h = cookie_header(jar, host, 80, path, secure);
  if (!h)
    return;
  check(!h->empty(), "empty Cookie header");
  for (unsigned char c : *h)
    check(c != '\r' && c != '\n' && c != '\0', "line break in the Cookie header");
}

// Equality for the save and load comparison: these six fields must match exactly, and a difference
// in any other field goes unnoticed.
bool same(const cookie &a, const cookie &b)
{
  return a.domain == b.domain && a.path == b.path && a.name == b.name && a.value == b.value &&
         a.secure == b.secure && a.expiry == b.expiry;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("cookies_fuzz");
  jar_file = fuzz::scratch_dir("cookies_fuzz") + "/jar.txt";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size == 0)
    return 0;
  fuzz::reset_quiet_settings();
  startup_options().cookies = true;
  startup_options().keepsessioncookies = true;
  // A fixed clock makes expiry decisions repeat, so an input that fails once fails again.
  cookies_set_clock_for_testing(1700000000);
  static const char *const hosts[] = {"h.site.test", "site.test", "127.0.0.1", "www.example.co.uk"};
  const char *host = hosts[data[0] & 3];
  std::string_view in(reinterpret_cast<const char *>(data + 1), size - 1);

  cookie_jar_ptr jar = cookie_jar_new();
  if (data[0] & 4) {
    FILE *fp = std::fopen(jar_file.c_str(), "wb");
    check(fp != nullptr, "cannot write the jar file");
    std::fwrite(in.data(), 1, in.size(), fp);
    std::fclose(fp);
    cookie_jar_load(*jar, jar_file.c_str());
  } else {
    std::size_t pos = 0;
    // With <= an empty input still gives one empty line, as does the end after a final newline:
    // "a\n" gives "a", then "" at pos 2, and pos 3 ends the loop.
    while (pos <= in.size()) {
      std::size_t nl = in.find('\n', pos);
      if (nl == std::string_view::npos)
        nl = in.size();
      std::string line(in.substr(pos, nl - pos));
      pos = nl + 1;
      // The jar gets the line as a C string, which ends at the first NUL; cutting here makes
      // parse_set_cookie see the same text.
      line = line.substr(0, line.find('\0'));
      if (auto c = parse_set_cookie(line, true)) {
        check(c->name.size() + c->value.size() <= cookie_text_max, "cookie beyond its bound");
        check(c->expiry >= 0 && c->expiry <= cookie_expiry_max, "expiry out of range");
      }
      cookie_handle_set_cookie(*jar, host, 80, "dir/page.html", line.c_str());
    }
  }
  check(cookie_jar_count(*jar) <= static_cast<int>(cookie_jar_max), "jar beyond its bound");
  for (const char *h : hosts) {
    check_header(*jar, h, "dir/page.html", false);
    check_header(*jar, h, "", true);
  }

  std::vector<cookie> before;
  // Only unexpired cookies are expected back after the reload, so expired ones are left out of the
  // count.
  for (const cookie &c : cookie_jar_contents(*jar))
    if (!cookie_expired_p(c))
      before.push_back(c);
  cookie_jar_save(*jar, jar_file.c_str());
  cookie_jar_ptr again = cookie_jar_new();
  cookie_jar_load(*again, jar_file.c_str());
  std::vector<cookie> after = cookie_jar_contents(*again);
  if (after.size() != before.size()) {
    std::fprintf(stderr, "%zu cookies saved, %zu loaded\n", before.size(), after.size());
    for (const cookie &c : before)
      std::fprintf(stderr, "saved: domain \"%s\" path \"%s\" name \"%s\" value \"%s\"\n",
                   c.domain.c_str(), c.path.c_str(), c.name.c_str(), c.value.c_str());
  }
  check(after.size() == before.size(), "save and load changed the number of cookies");
  // The search covers the whole reloaded list, so a change of order alone is no failure.
  for (const cookie &c : before) {
    bool found = false;
    for (const cookie &d : after)
      found = found || same(c, d);
    if (!found)
      std::fprintf(stderr, "lost: domain \"%s\" path \"%s\" name \"%s\" value \"%s\"\n",
                   c.domain.c_str(), c.path.c_str(), c.name.c_str(), c.value.c_str());
    check(found, "a cookie changed through save and load");
  }
  return 0;
}
