// The cookie jar: Set-Cookie parsing, the domain and path rules, the Cookie
// header, and the Netscape cookie file.
#include "cookies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <tuple>

#include "hash.h"
#include "http-header.h"
#include "init.h"
#include "kelm.h"
#include "log.h"
#include "utils.h"

#ifdef KELM_HAVE_PSL
#include <libpsl.h>
#endif

struct cookie_jar {
  // Taken by every function of the jar's interface for its whole work (no
  // I/O under it but the log).
  mutable std::mutex lock;
  // Domain (case-insensitive) -> its chain, newest first.
  hash_map<std::string, std::vector<cookie>> chains{0, key_case::blind};
  int count = 0;
};

std::atomic<cookie_jar *> kelm_cookie_jar{nullptr};

namespace {

// A test's pinned clock; unpinned_clock while the system clock rules.
constexpr std::time_t unpinned_clock = std::numeric_limits<std::time_t>::min();
std::atomic<std::time_t> pinned_now{unpinned_clock};
// The "now" of the operation running on this thread.
thread_local std::time_t now_cache = 0;

// Takes the time once per operation, so that one header or one file sees a
// single "now".
std::time_t take_now()
{
  now_cache = cookies_now();
  return now_cache;
}


std::time_t clamp_expiry(double t)
{
  if (t >= static_cast<double>(cookie_expiry_max))
    return cookie_expiry_max;
  if (t <= 1)
    return 1; // long past, but never 0 ("no expiry")
  return static_cast<std::time_t>(t);
}

// A domain the cookie file can hold: a line beginning with "#" is a
// comment there, and blanks are stripped.
bool storable_domain_p(std::string_view d)
{
  return !d.empty() && d.front() != '.' && d.front() != '#' &&
         d.find_first_of(" \t") == std::string_view::npos && !ascii::has_control(d);
}

bool numeric_ipv4_p(std::string_view host)
{
  int groups = 0;
  std::size_t i = 0;
  while (i < host.size()) {
    std::size_t start = i;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9')
      ++i;
    if (i == start)
      return false;
    ++groups;
    if (i == host.size())
      break;
    if (host[i] != '.')
      return false;
    ++i;
    if (i == host.size())
      return false;
  }
  return groups == 4;
}

bool numeric_host_p(std::string_view host)
{
  return numeric_ipv4_p(host) || host.find(':') != std::string_view::npos;
}

#ifdef KELM_HAVE_PSL
struct psl_deleter {
  void operator()(psl_ctx_t *p) const { psl_free(p); }
};

const psl_ctx_t *psl()
{
  // The system's list when present, else the one built into the library.
  static std::unique_ptr<psl_ctx_t, psl_deleter> ctx(psl_latest(nullptr));
  return ctx ? ctx.get() : psl_builtin();
}
#endif

// Whether a domain is a public suffix (a cookie for it would reach every
// site under it).
bool public_suffix_p(const std::string &domain)
{
#ifdef KELM_HAVE_PSL
  const psl_ctx_t *p = psl();
  return p && psl_is_public_suffix(p, xstrdup_lower(domain).c_str()) != 0;
#else
  (void)domain;
  return false;
#endif
}

// The header value is echoed with the cookie's value masked, as in the
// debug output: a session token must not reach every log.
const char *syntax_error(std::string_view value, std::size_t position, bool silent)
{
  if (!silent) {
    static constexpr std::string_view prefix = "Set-Cookie: ";
    const std::string masked = mask_cookie_values(std::string(prefix) + std::string(value));
    logprintf(log_normal, _("Syntax error in Set-Cookie: %s at position %d.\n"),
              escnonprint(masked.substr(prefix.size()).c_str()), static_cast<int>(position));
  }
  return nullptr;
}

// Of a name too long to show whole, this much is shown.
constexpr std::size_t cookie_name_shown_max = 64;

void too_long(std::string_view name, bool silent)
{
  if (!silent)
    logprintf(log_normal, _("Cookie %s refused: longer than %d bytes.\n"),
              quote(escnonprint(std::string(name.substr(0, cookie_name_shown_max)).c_str())),
              static_cast<int>(cookie_text_max));
}

// The cookie file keeps no ports, so a cookie loaded from it (any port)
// is the same cookie as one its server sets again through an odd port.
bool same_key(const cookie &a, const cookie &b)
{
  return a.path == b.path && a.name == b.name &&
         (a.port == b.port || a.port == -1 || b.port == -1);
}

void store_cookie(cookie_jar &jar, cookie c)
{
  // Domains compare without case; one spelling keeps the file stable.
  c.domain = xstrdup_lower(c.domain);
  std::vector<cookie> *chain = jar.chains.get(c.domain);
  if (chain) {
    auto old = std::find_if(chain->begin(), chain->end(),
                            [&c](const cookie &o) { return same_key(o, c); });
    if (old != chain->end()) {
      chain->erase(old);
      --jar.count;
      DEBUGP(("Deleted old cookie (to be replaced.)\n"));
    }
  }
  if (static_cast<std::size_t>(jar.count) >= cookie_jar_max) {
    DEBUGP(("Cookie jar full; cookie not stored.\n"));
    return;
  }
  if (!chain)
    chain = &jar.chains.put(c.domain, {});
  if (chain->size() >= cookie_chain_max) {
    // The oldest of a crowded domain makes room.
    chain->pop_back();
    --jar.count;
  }
  if (opt.debug)
    debug_logprintf("\nStored cookie %s %d%s %s <%s> <%s> [expiry %s] %s %s\n",
                    c.domain.c_str(), c.port, c.port == -1 ? " (ANY)" : "", c.path.c_str(),
                    c.permanent ? "permanent" : "session", c.secure ? "secure" : "insecure",
                    c.expiry ? datetime_str(c.expiry) : "none", c.name.c_str(),
                    secret_mask); // the value stays out of the log
  chain->insert(chain->begin(), std::move(c));
  ++jar.count;
}

bool discard_matching(cookie_jar &jar, const cookie &c)
{
  std::vector<cookie> *chain = jar.chains.get(c.domain);
  if (!chain)
    return false;
  auto old = std::find_if(chain->begin(), chain->end(),
                          [&c](const cookie &o) { return same_key(o, c); });
  if (old == chain->end())
    return false;
  chain->erase(old);
  --jar.count;
  if (chain->empty())
    jar.chains.remove(c.domain);
  return true;
}

struct ranked_cookie {
  const cookie *c;
  std::size_t domain_goodness;
  std::size_t path_goodness;
};

bool read_double(std::string_view text, double *out)
{
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  std::size_t used = ascii::read_number(text, out);
  if (used == 0)
    return false;
  while (used < text.size() && (text[used] == ' ' || text[used] == '\t'))
    ++used;
  return used == text.size() && !std::isnan(*out);
}

} // namespace

// ------------------------------------------------------------------ API

void cookie_jar_deleter::operator()(cookie_jar *jar) const
{
  cookie_jar_delete(jar);
}

cookie_jar_ptr cookie_jar_new()
{
  return cookie_jar_ptr(new cookie_jar);
}

void cookie_jar_delete(cookie_jar *jar)
{
  std::unique_ptr<cookie_jar> owned(jar);
}

int cookie_jar_count(const cookie_jar &jar)
{
  std::lock_guard held(jar.lock);
  return jar.count;
}

std::time_t cookies_now()
{
  const std::time_t pinned = pinned_now.load(std::memory_order_relaxed);
  return pinned != unpinned_clock ? pinned : std::time(nullptr);
}

void cookies_set_clock_for_testing(std::optional<std::time_t> now)
{
  pinned_now.store(now ? *now : unpinned_clock, std::memory_order_relaxed);
}

bool cookie_expired_p(const cookie &c)
{
  return c.expiry != 0 && c.expiry < now_cache;
}

std::vector<cookie> cookie_jar_contents(const cookie_jar &jar)
{
  std::vector<cookie> out;
  std::lock_guard held(jar.lock);
  for (const auto &e : jar.chains)
    out.insert(out.end(), e.value.begin(), e.value.end());
  return out;
}

namespace {

// One Set-Cookie value being read: the text, how far the parameter parser
// has come, and whether faults are said.
struct set_cookie_text {
  std::string_view value;
  std::string_view cursor;
  bool silent;

  void fault() const
  {
    syntax_error(value, static_cast<std::size_t>(cursor.data() - value.data()), silent);
  }
  // The parameter parser cuts names at "*" (RFC 2231); cookie names are
  // taken whole.
  std::string_view raw_name(std::string_view cut) const
  {
    std::size_t n = 0;
    const char *end = value.data() + value.size();
    while (cut.data() + n < end && !std::strchr(" \t\r\n=;", cut.data()[n]))
      ++n;
    return std::string_view(cut.data(), n);
  }
};

// The leading name=value pair into c; false, after saying why, when it is
// missing, too long or holds control characters.
bool read_cookie_pair(set_cookie_text &t, cookie &c)
{
  std::string_view name;
  std::optional<std::string_view> v;
  bool encoded = false;
  if (!extract_param(&t.cursor, &name, &v, ';', &encoded) || !v || t.raw_name(name).empty()) {
    t.fault();
    return false;
  }
  c.name = std::string(t.raw_name(name));
  std::string_view val = *v;
  const std::string_view value = t.value;
  // A quoted value is kept with its quotes.
  if (val.data() > value.data() && val.data()[-1] == '"' &&
      val.data() + val.size() < value.data() + value.size() && val.data()[val.size()] == '"')
    val = std::string_view(val.data() - 1, val.size() + 2);
  c.value = std::string(val);
  if (c.name.size() + c.value.size() > cookie_text_max) {
    too_long(c.name, t.silent);
    return false;
  }
  if (ascii::has_control(c.name) || ascii::has_control(c.value)) {
    t.fault();
    return false;
  }
  return true;
}

// Whether an attribute that needs a value has a usable one; says why not.
bool attribute_value_p(const set_cookie_text &t, const cookie &c,
                       const std::optional<std::string_view> &v)
{
  if (v && v->size() > cookie_text_max) {
    too_long(c.name, t.silent);
    return false;
  }
  if (v && !v->empty() && !ascii::has_control(*v))
    return true;
  t.fault();
  return false;
}

// One attribute after the pair applied to c; unknown ones are ignored.
// False, after saying why, when the header is to be refused.
bool apply_cookie_attribute(const set_cookie_text &t, std::string_view name,
                            const std::optional<std::string_view> &v, std::time_t now, cookie &c)
{
  if (ascii::equal_nocase(name, "secure")) {
    c.secure = true;
    return true;
  }
  if (ascii::equal_nocase(name, "httponly")) {
    c.http_only = true;
    return true;
  }
  const bool known = ascii::equal_nocase(name, "domain") || ascii::equal_nocase(name, "path") ||
                     ascii::equal_nocase(name, "expires") || ascii::equal_nocase(name, "max-age");
  if (!known)
    return true;
  if (!attribute_value_p(t, c, v))
    return false;
  if (ascii::equal_nocase(name, "domain")) {
    std::string_view d = *v;
    if (d.front() == '.')
      d.remove_prefix(1);
    c.domain = std::string(d);
  } else if (ascii::equal_nocase(name, "path")) {
    c.path = std::string(*v);
  } else if (ascii::equal_nocase(name, "expires")) {
    std::time_t when = http_atotm(std::string(*v).c_str());
    if (when != -1) {
      c.permanent = true;
      c.expiry = std::min<std::time_t>(std::max<std::time_t>(when, 1), cookie_expiry_max);
      if (when < now)
        c.discard_requested = true;
    }
  } else { // max-age
    double age = 0;
    if (!read_double(*v, &age)) {
      t.fault();
      return false;
    }
    c.permanent = true;
    c.expiry = clamp_expiry(static_cast<double>(now) + std::floor(age));
    // Zero and below delete the cookie.
    if (age <= 0)
      c.discard_requested = true;
  }
  return true;
}

} // namespace

std::optional<cookie> parse_set_cookie(std::string_view value, bool silent)
{
  const std::time_t now = take_now();
  set_cookie_text t{value, value, silent};
  cookie c;
  if (!read_cookie_pair(t, c))
    return std::nullopt;
  std::string_view name;
  std::optional<std::string_view> v;
  bool encoded = false;
  while (extract_param(&t.cursor, &name, &v, ';', &encoded))
    if (!apply_cookie_attribute(t, t.raw_name(name), v, now, c))
      return std::nullopt;
  if (!t.cursor.empty()) {
    t.fault();
    return std::nullopt;
  }
  return c;
}

bool check_domain_match(const char *domain, const char *host)
{
  DEBUGP(("cdm: 1"));
  if (ascii::equal_nocase(domain, host))
    return true;
  DEBUGP((" 2"));
  if (!match_tail(host, domain, true))
    return false;
  DEBUGP((" 3"));

  std::string_view d = domain;
  if (!d.empty() && d.front() == '.')
    d.remove_prefix(1);
  if (!d.empty() && d.back() == '.')
    d.remove_suffix(1);
  int components = 0;
  std::size_t first_len = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = d.find('.', start);
    std::size_t len = (dot == std::string_view::npos ? d.size() : dot) - start;
    if (len == 0)
      return false; // empty component
    if (components == 0)
      first_len = len;
    ++components;
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  DEBUGP((" 4"));
  if (components < 2)
    return false;
  DEBUGP((" 5"));
  if (components == 2) {
    static const char *const known_tlds[] = {".com", ".edu", ".net", ".org",
                                             ".gov", ".mil", ".int"};
    bool known = false;
    for (const char *tld : known_tlds)
      if (match_tail(domain, tld, true))
        known = true;
    if (!known && first_len <= 3)
      return false;
  }
  DEBUGP((" 6"));
  std::size_t dlen = std::strlen(domain), hlen = std::strlen(host);
  if (domain[0] != '.' && hlen > dlen && host[hlen - dlen - 1] != '.')
    return false;
  DEBUGP((" 7"));
  DEBUGP((" 8"));
  return true;
}

void cookie_handle_set_cookie(cookie_jar &jar, const char *host, int port, const char *path,
                              const char *set_cookie)
{
  const std::string request_path = std::string("/") + path;
  std::optional<cookie> parsed = parse_set_cookie(set_cookie, false);
  if (!parsed)
    return;
  cookie c = std::move(*parsed);

  if (c.domain.empty()) {
    c.domain = host;
    c.domain_exact = true;
    if (port != 80 && port != 443)
      c.port = port;
  } else {
    bool allowed = storable_domain_p(c.domain) && check_domain_match(c.domain.c_str(), host);
    // An address is its own domain; and a public suffix would reach every
    // site beneath it (unless it is the very host, which then keeps it).
    if (allowed && !ascii::equal_nocase(c.domain, host) && (numeric_host_p(host) || public_suffix_p(c.domain)))
      allowed = false;
    if (!allowed) {
      logprintf(log_normal, _("Cookie coming from %s attempted to set domain to "),
                escnonprint(host));
      logprintf(log_normal, "%s\n", escnonprint(c.domain.c_str()));
      return;
    }
    // A public suffix, or an address (RFC 6265, 5.1.3: an address never
    // domain-matches anything but itself), names exactly this host.
    if (ascii::equal_nocase(c.domain, host) && (public_suffix_p(c.domain) || numeric_host_p(c.domain)))
      c.domain_exact = true;
  }

  if (c.path.empty()) {
    c.path = request_path.substr(0, request_path.rfind('/') + 1);
  } else if (request_path.compare(0, c.path.size(), c.path) != 0) {
    DEBUGP(("Attempt to fake the path: %s, %s\n", c.path.c_str(), request_path.c_str()));
    return;
  }

  std::lock_guard held(jar.lock);
  if (c.discard_requested) {
    if (discard_matching(jar, c))
      DEBUGP(("Discarded old cookie.\n"));
    return;
  }
  store_cookie(jar, std::move(c));
}

std::optional<std::string> cookie_header(cookie_jar &jar, const char *host, int port,
                                         const char *path, bool secure)
{
  const std::string request_path = std::string("/") + path;
  std::lock_guard held(jar.lock);
  std::vector<const std::vector<cookie> *> chains;
  std::string_view h = host;
  if (numeric_host_p(h)) {
    if (const auto *ch = jar.chains.get(host))
      chains.push_back(ch);
  } else {
    std::size_t lookups = std::max<std::size_t>(1, std::count(h.begin(), h.end(), '.'));
    for (std::size_t i = 0; i < lookups && !h.empty(); ++i) {
      if (const auto *ch = jar.chains.get(std::string(h)))
        chains.push_back(ch);
      std::size_t dot = h.find('.');
      if (dot == std::string_view::npos)
        break;
      h.remove_prefix(dot + 1);
    }
  }
  if (chains.empty())
    return std::nullopt;

  take_now();
  std::vector<ranked_cookie> found;
  for (const auto *chain : chains)
    for (const cookie &c : *chain) {
      if (cookie_expired_p(c) || (c.secure && !secure) || (c.port != -1 && c.port != port) ||
          (c.domain_exact && !ascii::equal_nocase(c.domain, host)) ||
          request_path.compare(0, c.path.size(), c.path) != 0)
        continue;
      found.push_back({&c, c.domain.size(), c.path.size() + 1});
    }
  if (found.empty())
    return std::nullopt;

  std::stable_sort(found.begin(), found.end(), [](const ranked_cookie &a, const ranked_cookie &b) {
    return std::tie(a.c->name, a.c->value) < std::tie(b.c->name, b.c->value);
  });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const ranked_cookie &a, const ranked_cookie &b) {
                            return a.c->name == b.c->name && a.c->value == b.c->value;
                          }),
              found.end());
  std::stable_sort(found.begin(), found.end(), [](const ranked_cookie &a, const ranked_cookie &b) {
    if (a.domain_goodness != b.domain_goodness)
      return a.domain_goodness > b.domain_goodness;
    return a.path_goodness > b.path_goodness;
  });

  std::size_t length = 0;
  for (const ranked_cookie &r : found)
    length += r.c->name.size() + 1 + r.c->value.size() + 2;
  std::string out;
  out.reserve(length);
  for (const ranked_cookie &r : found) {
    if (!out.empty())
      out += "; ";
    out += r.c->name;
    out += '=';
    out += r.c->value;
  }
  return out;
}

namespace {
// Other clients (curl among them) mark HttpOnly cookies in the cookie file
// with this prefix on the domain field; the cookie is the rest of the line.
constexpr std::string_view httponly_marker = "#HttpOnly_";


// The domain field of a cookie file line, with an optional ":port" taken
// off into c.port.
std::string_view cookie_file_domain(std::string_view domain, cookie &c)
{
  std::size_t colon = domain.find(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = domain.substr(colon + 1);
    bool all_digits = std::all_of(digits.begin(), digits.end(),
                                  [](char ch) { return ch >= '0' && ch <= '9'; });
    if (all_digits) {
      int port = 0;
      if (!digits.empty())
        std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (port > 0 && port <= 65535)
        c.port = port;
      domain = domain.substr(0, colon);
    }
  }
  if (!domain.empty() && domain.front() == '.')
    domain.remove_prefix(1);
  return domain;
}

// One line of a cookie file as a cookie; nullopt for comments, blank and
// malformed lines, and cookies expired by now.
std::optional<cookie> cookie_file_line(std::string_view p, std::time_t now)
{
  if (!p.empty() && p.back() == '\r')
    p.remove_suffix(1);
  while (!p.empty() && (p.front() == ' ' || p.front() == '\t'))
    p.remove_prefix(1);
  bool http_only = false;
  if (p.substr(0, httponly_marker.size()) == httponly_marker) {
    p.remove_prefix(httponly_marker.size());
    http_only = true;
  }
  if (p.empty() || p.front() == '#')
    return std::nullopt;

  std::string_view fields[6];
  for (std::string_view &f : fields) {
    std::size_t tab = p.find('\t');
    if (tab == std::string_view::npos || tab == 0)
      return std::nullopt;
    f = p.substr(0, tab);
    p.remove_prefix(tab + 1);
  }

  cookie c;
  std::string_view domain = cookie_file_domain(fields[0], c);
  if (!storable_domain_p(domain))
    return std::nullopt;
  c.domain = std::string(domain);
  c.domain_exact = fields[1] != "TRUE";
  c.path = std::string(fields[2]);
  c.secure = fields[3] == "TRUE";
  c.http_only = http_only;
  c.name = std::string(fields[5]);
  c.value = std::string(p);
  if (c.domain.empty() || ascii::has_control(c.domain) || ascii::has_control(c.path) ||
      ascii::has_control(c.name) || ascii::has_control(c.value) ||
      c.name.size() + c.value.size() > cookie_text_max)
    return std::nullopt;

  double expiry = 0;
  if (!read_double(fields[4], &expiry))
    expiry = static_cast<double>(now) - 1; // unreadable: stale
  if (expiry == 0) {
    // A session cookie, written with the keepsessioncookies setting on.
  } else if (expiry < static_cast<double>(now)) {
    return std::nullopt;
  } else {
    c.permanent = true;
    c.expiry = clamp_expiry(expiry);
  }
  return c;
}

} // namespace

void cookie_jar_load(cookie_jar &jar, const char *file_name)
{
  std::ifstream in(file_name, std::ios::binary);
  if (!in) {
    int e = errno;
    logprintf(log_normal, _("Cannot open cookies file %s: %s\n"), quote(file_name),
              std::strerror(e));
    return;
  }
  const std::time_t now = take_now();
  std::string line;
  bool overlong = false;
  while (read_bounded_line(in, line, cookie_line_max, &overlong))
    if (!overlong)
      if (std::optional<cookie> c = cookie_file_line(line, now)) {
        std::lock_guard held(jar.lock);
        store_cookie(jar, std::move(*c));
      }
}

void cookie_jar_save(cookie_jar &jar, const char *file_name)
{
  DEBUGP(("Saving cookies to %s.\n", file_name));
  const std::time_t now = take_now();
  // The file holds session secrets: readable by its owner only.
  int fd = open(file_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || fchmod(fd, 0600) != 0) {
    int e = errno;
    if (fd >= 0)
      close(fd);
    logprintf(log_normal, _("Cannot open cookies file %s: %s\n"), quote(file_name),
              std::strerror(e));
    return;
  }
  FILE *fp = fdopen(fd, "w");
  if (!fp) {
    int e = errno;
    close(fd);
    logprintf(log_normal, _("Cannot open cookies file %s: %s\n"), quote(file_name),
              std::strerror(e));
    return;
  }

  bool failed = std::fputs("# HTTP cookie file.\n", fp) < 0 ||
                std::fprintf(fp, "# Generated by Kelm on %s.\n", datetime_str(now)) < 0 ||
                std::fputs("# Edit at your own risk.\n\n", fp) < 0;
  // Written from a copy, so that the file's writing holds no lock.
  std::vector<std::pair<std::string, std::vector<cookie>>> chains;
  {
    std::lock_guard held(jar.lock);
    for (const auto &e : jar.chains)
      chains.emplace_back(e.key, e.value);
  }
  for (const auto &[domain, chain] : chains) {
    if (failed)
      break;
    for (const cookie &c : chain) {
      if (!c.permanent && !opt.keepsessioncookies)
        continue;
      if (cookie_expired_p(c))
        continue;
      // No ":port" after the domain: other clients reading the file would
      // take it for part of the host name.
      if (std::fprintf(fp, "%s%s%s\t%s\t%s\t%s\t%.0f\t%s\t%s\n",
                       c.http_only ? httponly_marker.data() : "", c.domain_exact ? "" : ".",
                       domain.c_str(), c.domain_exact ? "FALSE" : "TRUE", c.path.c_str(),
                       c.secure ? "TRUE" : "FALSE", static_cast<double>(c.expiry),
                       c.name.c_str(), c.value.c_str()) < 0) {
        failed = true;
        break;
      }
    }
  }
  if (failed || std::fflush(fp) != 0 || std::ferror(fp)) {
    int e = errno;
    logprintf(log_normal, _("Error writing to %s: %s\n"), quote(file_name), std::strerror(e));
  }
  if (std::fclose(fp) != 0) {
    int e = errno;
    logprintf(log_normal, _("Error closing %s: %s\n"), quote(file_name), std::strerror(e));
  }
  DEBUGP(("Done saving cookies.\n"));
}

// ----------------------------------------------------- the run's jar

namespace {
// Guards the creation and the one loading of the run's jar: a worker that
// comes while the file is read waits for it, so that its first request
// already carries the loaded cookies.
std::mutex run_jar_lock;
bool cookies_loaded_p = false;
}

void load_cookies()
{
  std::lock_guard held(run_jar_lock);
  if (!kelm_cookie_jar.load())
    kelm_cookie_jar.store(cookie_jar_new().release());
  if (opt.loadcookies && !cookies_loaded_p) {
    cookie_jar_load(*kelm_cookie_jar.load(), opt.loadcookies->c_str());
    cookies_loaded_p = true;
  }
}

void save_cookies()
{
  if (cookie_jar *jar = kelm_cookie_jar.load(); jar && opt.savecookies)
    cookie_jar_save(*jar, opt.savecookies->c_str());
}

void cookies_cleanup()
{
  std::lock_guard held(run_jar_lock);
  cookie_jar_delete(kelm_cookie_jar.exchange(nullptr));
  cookies_loaded_p = false;
}
