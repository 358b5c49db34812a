// Fuzz target: URL parsing, printing, merging and local file names.
// Input: a base URL and a link separated by the first newline; the first
// byte chooses the variant (bit 0: charset conversion and IDNA on, bit 1:
// re-encoding of the input, bit 2: Windows file-name rules, bits 4-5:
// cut-dirs, bits 6-7: the charset).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "url.h"

namespace {

using fuzz::check;

// A local name is never absolute and never climbs out of the tree.
void check_local_name(const std::string &name, std::string_view input)
{
  check(name.empty() || name[0] != '/', "absolute local name", input);
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string::npos)
      slash = name.size();
    check(name.substr(pos, slash - pos) != "..", "\"..\" in local name", input);
    pos = slash + 1;
  }
}

void exercise(std::string_view text, std::string_view link, bool use_iri, bool reencode,
              const char *charset)
{
  iri i;
  i.uri_charset = charset;
  i.convert_to_utf8 = use_iri;
  startup_options().iri = use_iri;
  url_parse_result parsed = url_parse(text, use_iri ? &i : nullptr, reencode);
  std::unique_ptr<url> u = std::move(parsed.url);
  if (!u) {
    check(parsed.error > PE_NO_ERROR && parsed.error <= PE_INVALID_IPV6_ADDRESS, "parse error code",
          text);
    (void)url_error(text, parsed.error);
  } else {
    check(parsed.error == PE_NO_ERROR, "error code with a parsed URL", text);
    std::string shown = url_string(*u, url_auth_show);
    (void)url_string(*u, url_auth_hide_password);
    (void)url_string(*u, url_auth_hide);
    (void)url_full_path(*u);
    check(u->text.find('#') == std::string::npos || !u->fragment, "fragment in text", text);

    // What we print parses back to the same parts.
    startup_options().iri = false;
    auto again = url_parse(shown, nullptr, false).url;
    check(again != nullptr, "printed URL does not parse", text);
    check(again->scheme == u->scheme, "scheme changed", text);
    check(again->host == u->host, "host changed", text);
    check(again->port == u->port, "port changed", text);
    check(again->user == u->user, "user changed", text);
    check(again->password == u->password, "password changed", text);
    check(url_full_path(*again) == url_full_path(*u), "request target changed", text);
    for (char c : url_full_path(*u))
      check(static_cast<unsigned char>(c) > ' ' && c != 0x7f, "raw control in request target", text);

    // The stored text (what redirections, referrers and the registry use)
    // means the same URL.
    auto stored = url_parse(u->text, nullptr, false).url;
    check(stored != nullptr, "stored text does not parse", text);
    check(stored->host == u->host && stored->port == u->port &&
              url_full_path(*stored) == url_full_path(*u) && stored->user == u->user,
          "stored text means another URL", text);

    // FTP recursion rebuilds the path from unescaped parts.
    url copy = *u;
    url_set_dir(copy, link);
    url_set_file(copy, u->file);
    auto rebuilt = url_parse(copy.text, nullptr, false).url;
    check(rebuilt != nullptr, "rebuilt URL does not parse", text);
    check(rebuilt->host == u->host && rebuilt->port == u->port, "rebuilt URL changed host", text);
    check(rebuilt->file == u->file || rebuilt->path != copy.path, "rebuilt file changed", text);

    check_local_name(url_file_name(*u), text);
    check_local_name(url_file_name(*u, link), text);

    std::string merged = uri_merge(u->text, link);
    auto m = url_parse(merged, nullptr, true).url;
    if (m)
      check_local_name(url_file_name(*m), merged);
  }
  std::string merged = uri_merge(text, link);
  (void)url_parse(merged, nullptr, false);
  (void)rewrite_shorthand_url(text);
  (void)are_urls_equal(text, link);
  std::string p(link);
  path_simplify(scheme_ftp, p);
  std::string q(link);
  path_simplify(scheme_http, q);
  std::string r = q;
  check(!path_simplify(scheme_http, r) && r == q, "path_simplify not idempotent", link);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start("url_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size == 0)
    return 0;
  fuzz::reset_quiet_settings();
  startup_options().verbose = 0;
  startup_options().dirstruct = true;
  startup_options().addhostdir = true;
  startup_options().restrict_control = true;
  std::uint8_t mode = data[0];
  startup_options().restrict_os = (mode & 4) ? restrict_windows : restrict_unix;
  startup_options().cutdirs = (mode >> 4) & 3;
  std::string_view in(reinterpret_cast<const char *>(data + 1), size - 1);
  std::size_t nl = in.find('\n');
  std::string_view text = in.substr(0, nl);
  std::string_view link = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  // URLs reach the parser as C strings: nothing after a NUL.
  text = text.substr(0, text.find('\0'));
  link = link.substr(0, link.find('\0'));
  // Documents declare any charset, ASCII-compatible or not.
  static const char *const charsets[] = {"ISO-8859-1", "SHIFT_JIS", "UTF-16", "UTF-8"};
  exercise(text, link, (mode & 1) != 0, (mode & 2) != 0, charsets[(mode >> 6) & 3]);
  return 0;
}
