// HTTP cookies of one run: a jar keyed by domain, filled from "Set-Cookie"
// headers after the sending host was checked against the cookie's domain
// and path, consulted for the "Cookie" header of every request, and read
// from / written to a tab-separated Netscape cookie file.
// Owner: the cookie jar; shared by every worker, thread-safe: each function
// of a jar takes the jar's lock, so a cookie one answer sets is sent on
// every later request of any worker.
//   auto jar = cookie_jar_new();
//   cookie_handle_set_cookie(*jar, "h.site.test", 80, "dir/page.html", "id=1");
//   std::optional<std::string> v = cookie_header(*jar, "h.site.test", 80, "dir/x", false);
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Bounds on what servers and cookie files may put into the jar.
inline constexpr std::size_t cookie_text_max = 4096;    // name + value of one cookie
inline constexpr std::size_t cookie_chain_max = 180;    // cookies per domain
inline constexpr std::size_t cookie_jar_max = 3000;     // cookies in the jar
inline constexpr std::size_t cookie_line_max = 65536;   // one line of a cookie file
// Expiry times are clamped to this (year 9999), so that huge Max-Age or
// Expires values never overflow.
inline constexpr std::time_t cookie_expiry_max = 253402300799;

struct cookie {
  std::string domain; // without a leading dot
  int port = -1;      // -1: any port
  std::string path;   // begins with "/"
  bool discard_requested = false; // the Set-Cookie deletes a stored cookie
  bool secure = false;            // only over HTTPS
  bool domain_exact = false;      // only to the host equal to domain
  bool permanent = false;         // has an expiry and survives the run
  bool http_only = false;         // HttpOnly: marked so in the cookie file
  std::time_t expiry = 0;         // 0: none
  std::string name;
  std::string value;
};

struct cookie_jar;
struct cookie_jar_deleter {
  void operator()(cookie_jar *jar) const;
};
using cookie_jar_ptr = std::unique_ptr<cookie_jar, cookie_jar_deleter>;

[[nodiscard]] cookie_jar_ptr cookie_jar_new();
// Releases every cookie and the jar (what the deleter calls).
void cookie_jar_delete(cookie_jar *jar);
// Cookies stored (expired ones included).
[[nodiscard]] int cookie_jar_count(const cookie_jar &jar);

// Handles one "Set-Cookie" value received from host:port for the URL path
// (without its leading "/"). Refused cookies are logged and dropped.
void cookie_handle_set_cookie(cookie_jar &jar, const char *host, int port, const char *path,
                              const char *set_cookie);

// The "Cookie" value for a request to host:port for the URL path (without
// its leading "/"); secure tells whether it goes over HTTPS. None when no
// cookie applies.
[[nodiscard]] std::optional<std::string> cookie_header(cookie_jar &jar, const char *host,
                                                       int port, const char *path, bool secure);

// Reads a cookie file (malformed lines are skipped silently); a file that
// cannot be opened is reported and nothing is loaded.
void cookie_jar_load(cookie_jar &jar, const char *file_name);
// Writes the jar; the file is created readable by its owner only. Errors
// are reported; nothing is returned.
void cookie_jar_save(cookie_jar &jar, const char *file_name);

// ---- pieces exposed for tests ----

// Parses a Set-Cookie value; none on a syntax error (logged unless silent).
// Uses the clock of cookies_now().
[[nodiscard]] std::optional<cookie> parse_set_cookie(std::string_view value, bool silent);
// Whether host may set a cookie for domain.
[[nodiscard]] bool check_domain_match(const char *domain, const char *host);
[[nodiscard]] bool cookie_expired_p(const cookie &c);
// The current time as the cookie code sees it; a test may pin it (none
// returns to the system clock).
[[nodiscard]] std::time_t cookies_now();
void cookies_set_clock_for_testing(std::optional<std::time_t> now);
// Every cookie of the jar, chain by chain (newest first within a chain).
[[nodiscard]] std::vector<cookie> cookie_jar_contents(const cookie_jar &jar);


// ---- the process-wide jar ----

// The jar of the run, null until load_cookies() created it.
extern std::atomic<cookie_jar *> kelm_cookie_jar;
// Creates the jar when missing and, when the loadcookies setting is set,
// loads that file once per run. Called before each HTTP URL when the cookies
// setting is on.
void load_cookies();
// Writes the jar, when it exists, to the savecookies file. The end of the
// run calls it when that setting is set.
void save_cookies();
// Deletes the jar (end of the run, tests).
void cookies_cleanup();
