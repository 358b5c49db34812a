// URLs: parsing text into a `url` record, rebuilding text from it,
// escaping and unescaping, resolving relative links, normalising paths, and
// mapping a URL to the local file it is saved in.
// Thread-safe: the names quoted so far and the file systems' name-length
// answers, shared by every worker's file naming, each have an owner here
// behind its lock.
//   url_parse_result r = url_parse("http://h/a%20b", nullptr, true);
//   if (!r.url) logprintf(log_normal, "%s: %s.\n", text, url_error(text, r.error).c_str());
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils.h" // optional_text

struct iri;

enum scheme_type : int {
  scheme_http = 0,
  scheme_https = 1,
  scheme_ftp = 2,
  scheme_invalid = 3, // no supported scheme matched, or it is disabled
};

enum scheme_flag : int {
  scheme_flag_disabled = 1,
  scheme_flag_params = 2,
  scheme_flag_query = 4,
  scheme_flag_fragment = 8,
};

struct scheme_data {
  const char *name;           // "http"
  const char *leading_string; // "http://"
  int default_port;
  int flags; // scheme_flag bits
};

// Indexed by scheme_type; the entry at scheme_invalid is all null with
// default port -1.
extern scheme_data supported_schemes[];

// A parsed URL. Texts marked optional distinguish absent from empty.
// Records made with new come from a pool: a page's links are thousands.
struct url {
  std::string text; // the whole URL without its fragment
  scheme_type scheme = scheme_invalid;
  std::string host; // lower-cased, unescaped, IPv6 literal without brackets
  int port = 0;     // the scheme's default when the URL gives none
  std::string path; // escaped, without the leading "/", simplified
  optional_text params;   // after ";" (FTP only)
  optional_text query;    // after "?" (HTTP, HTTPS)
  optional_text fragment; // after "#"
  std::string dir;  // unescaped directory part of path ("" when none)
  std::string file; // unescaped last element of path
  optional_text user;     // unescaped
  optional_text password; // unescaped; "u:@h" gives ""

  static void *operator new(std::size_t size);
  static void operator delete(void *block) noexcept;
};

// Parse error codes (index into the message table).
enum url_parse_error : int {
  PE_NO_ERROR = 0,
  PE_UNSUPPORTED_SCHEME = 1,
  PE_MISSING_SCHEME = 2,
  PE_INVALID_HOST_NAME = 3,
  PE_BAD_PORT_NUMBER = 4,
  PE_INVALID_USER_NAME = 5,
  PE_UNTERMINATED_IPV6_ADDRESS = 6,
  PE_IPV6_NOT_SUPPORTED = 7, // never produced
  PE_INVALID_IPV6_ADDRESS = 8,
};

enum url_auth_mode : int {
  url_auth_show = 0,          // user and password as stored
  url_auth_hide_password = 1, // password as "*password*": every logged URL
  url_auth_hide = 2,          // neither user nor password
};

// What url_parse hands back: the record, or null and the reason.
struct [[nodiscard]] url_parse_result {
  std::unique_ptr<::url> url;          // caller owns; null on failure
  url_parse_error error = PE_NO_ERROR; // PE_NO_ERROR exactly when url is set
};

// Parses text. On failure the result's url is null and its error says why
// (for url_error). i may be null; with i->convert_to_utf8 set the text is
// converted to UTF-8 first and i is updated (convert_to_utf8,
// unconverted_url). percent_encode asks for reencode_escapes on the input
// (command line, input files, redirections); links from documents pass false.
// Hosts holding control characters, space, "/", "\", "@", "?", "#", "%" or a
// ":" outside an IPv6 literal after unescaping are refused
// (PE_INVALID_HOST_NAME).
[[nodiscard]] url_parse_result url_parse(std::string_view text, iri *i, bool percent_encode);

// The translated message for a parse error; PE_UNSUPPORTED_SCHEME names the
// scheme of text. A value outside the enumerators aborts (internal error).
[[nodiscard]] std::string url_error(std::string_view text, url_parse_error error);

// URL text rebuilt from the record (never with the fragment).
[[nodiscard]] std::string url_string(const url &u, url_auth_mode mode);

// URL text as messages, the report and the CDX index show it: rebuilt with
// the password hidden when it parses and holds one; a text that does not
// parse (a relative Location) still loses what looks like a password.
[[nodiscard]] std::string shown_url(std::string_view text);

// "/" path [";" params] ["?" query]: the HTTP request target. Control
// characters and spaces (possible in URLs parsed without re-encoding) are
// written as %XX so they can never split a request line.
[[nodiscard]] std::string url_full_path(const url &u);

// Replace the unescaped directory or file and rebuild path and text.
void url_set_dir(url &u, std::string_view dir);
void url_set_file(url &u, std::string_view file);

// Scheme whose leading string begins text (case-insensitive); disabled
// schemes give scheme_invalid.
[[nodiscard]] scheme_type url_scheme(std::string_view text);
[[nodiscard]] bool url_valid_scheme(std::string_view text);
// True when text starts with [A-Za-z0-9+-]+ followed by ":".
[[nodiscard]] bool url_has_scheme(std::string_view text);
[[nodiscard]] int scheme_default_port(scheme_type scheme);
void scheme_disable(scheme_type scheme);
[[nodiscard]] bool schemes_are_similar_p(scheme_type a, scheme_type b);

// "h:81" -> "http://h:81", "h:pub/x" -> "ftp://h/pub/x", "h" -> "http://h";
// nullopt when text needs no rewriting (has a scheme, starts with ":" or "/",
// or the first ":" is followed by "//").
[[nodiscard]] std::optional<std::string> rewrite_shorthand_url(std::string_view text);

// link resolved against base; not normalised (url_parse simplifies).
[[nodiscard]] std::string uri_merge(std::string_view base, std::string_view link);

// Resolves links against one base straight into `url` records. For the
// common shapes of links in documents (a relative or "/" path, "//host...",
// an http(s) URL, "?query", "#fragment", all of plain characters) against a
// plain http(s) base, resolve gives field for field what url_parse of
// uri_merge(base, link) gives (without an iri record or re-encoding, which
// such text does not need); for any other shape it returns null and the
// caller takes that general way. Plain: printable ASCII that is not unsafe
// only (no "%", backslash, quote, "<", ">", ...), no "." or ".." path
// elements but leading "./" and "../" ones of a relative path, a host of
// letters, digits, ".", "-" and "_" with at most a decimal port, no user
// information.
class url_resolver {
public:
  explicit url_resolver(std::string_view base);
  url_resolver(const url_resolver &) = delete; // views into base_
  url_resolver &operator=(const url_resolver &) = delete;

  // has_scheme: url_has_scheme(link), which callers have at hand.
  [[nodiscard]] std::unique_ptr<url> resolve(std::string_view link, bool has_scheme) const;

  // A host part as written in some text, and what it parses to.
  struct authority {
    std::size_t end = 0;   // one past it: at "/", "?", "#" or the end
    std::string_view host; // as written
    int port = 0;
    bool has_upper = false; // parsing lower-cases the host
  };

private:
  std::string base_;
  bool usable_ = false;
  scheme_type scheme_ = scheme_invalid;
  authority auth_;
  std::string host_;           // auth_.host lower-cased
  std::size_t scheme_end_ = 0; // "http:" as written ends here
  std::string_view base_path_; // the path as written, up to "?" or "#"
  std::string_view base_dir_;  // base_path_ up to and including its last "/"
  std::optional<std::string_view> base_query_;
};

// URL character classes.
enum urlchr_class : unsigned char {
  urlchr_reserved = 1,
  urlchr_unsafe = 2,
};
[[nodiscard]] bool urlchr_test(unsigned char c, int mask);

// s with every character of a class in mask written as %XX (upper-case hex).
[[nodiscard]] std::string url_escape_1(std::string_view s, int mask);
[[nodiscard]] std::string url_escape(std::string_view s); // unsafe characters
[[nodiscard]] std::string url_escape_unsafe_and_reserved(std::string_view s);

// Decodes every %XX in place except %00; a "%" without two hex digits stays.
std::string &url_unescape(std::string &s);
// Decoded copy of s.
[[nodiscard]] std::string url_unescaped(std::string_view s);

// s with lone "%" signs and unsafe-but-not-reserved characters escaped;
// existing escapes and reserved characters are kept.
[[nodiscard]] std::string reencode_escapes(std::string_view s);

// Removes "." and ".." elements in place; true when path changed. FTP keeps
// leading "../" elements, HTTP drops them.
bool path_simplify(scheme_type scheme, std::string &path);

// Compares two URL texts one decoded character at a time, ignoring case.
[[nodiscard]] bool are_urls_equal(std::string_view a, std::string_view b);

// ---- Local file names ----

// The local file name for u, built from the settings (dirprefix, dirstruct,
// protocoldirectories, addhostdir, cutdirs, defaultpage, restrictfilenames)
// and made unique unless noclobber/continue/timestamping/dirstruct/
// outputdocument/backups ask otherwise. replaced_filename, when given,
// stands for the URL's file and query (Content-Disposition). Every element
// taken from the URL, the host included, is quoted so that no name is
// absolute or contains a ".." element.
// timestamping stands for the setting where a retrieval fetches without it.
[[nodiscard]] std::string url_file_name(const url &u,
                                        std::optional<std::string_view> replaced_filename,
                                        bool timestamping);
// url_file_name under the timestamping setting.
[[nodiscard]] std::string url_file_name(const url &u,
                                        std::optional<std::string_view> replaced_filename =
                                            std::nullopt);

// Creates the directories leading to the last "/" of path. Returns 0 on
// success or when there is nothing to create, else -1 (message printed).
// Refuses (-1, errno ELOOP) when an existing directory component below the
// download directory (dirprefix when path lies under it, else the current
// directory) is a symbolic link that leads outside it.
[[nodiscard]] int mkalldirs(std::string_view path);

// True when some existing component of the relative or dirprefix-rooted
// name, the last one included, is a symbolic link leading outside the
// download directory (a link whose target does not exist is resolved as far
// as it goes). Openers of local files named from URLs use it, or open with
// O_NOFOLLOW, before writing.
[[nodiscard]] bool local_name_escapes_p(std::string_view name);

// Whether a symbolic link named link_name (a local name, as for
// local_name_escapes_p) with the content target would lead outside the
// download directory, judged by where it resolves on disk now: the links
// already in the tree are followed, a part that does not exist is taken as
// written. Absolute targets always lead outside.
[[nodiscard]] bool link_target_escapes_p(std::string_view link_name, std::string_view target);

// Opens the local file of a download for writing, never through a symbolic
// link at its last component: appending after a restart (refused with
// ELOOP when the name is a link), otherwise created exclusively, or
// truncated when it exists and exclusive_only is false (a link in the way
// is replaced). The directories must have been made (mkalldirs). Returns
// the stream (caller owns), or null with *err set.
[[nodiscard]] FILE *open_local_file(const std::string &name, bool append, bool exclusive_only,
                                    int *err);

// Appends the path element [b, e) quoted for the file system; escaped says
// it is still URL-escaped. ".." becomes "%2E%2E".
void append_uri_pathel(const char *b, const char *e, bool escaped, std::string &dest);
// Appends the URL's directories (after cutdirs), "/"-separated.
void append_dir_structure(const url &u, std::string &dest);

// Maximum share of a file-name component kept free for later suffixes.
inline constexpr long kFileNameSuffixReserve = 19;

// Whether url is its site's robots file ("/robots.txt" merged with url).
[[nodiscard]] bool is_robots_txt_url(std::string_view url);

// pathconf(name) for the first length bytes of path ("" is "."), dropping
// trailing components until a path exists. 0 when no limit could be had.
// Answers are remembered per path for the run.
[[nodiscard]] long get_max_length(const char *path, int length, int name);

// Removes name when it is a symbolic link; unlink's result, 0 when nothing
// was to be done.
[[nodiscard]] int remove_link(const char *name);
