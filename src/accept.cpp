// The settings' acceptance rules and the regular expressions behind them.
#include "accept.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fnmatch.h>
#include <memory>
#include <regex.h>

// Must stand before the include: it maps the unsuffixed pcre2 names to the 8-bit functions, which
// take char strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "host.h"
#include "init.h"
#include "log.h"
#include "url.h"

// A compiled accept/reject expression of either dialect.
struct kelm_regex {
  kelm_regex() = default;
  // Not copyable: two copies would free the same compiled pattern twice.
  kelm_regex(const kelm_regex &) = delete;
  kelm_regex &operator=(const kelm_regex &) = delete;
  ~kelm_regex()
  {
    if (posix_compiled)
      regfree(&posix);
    if (pcre)
      pcre2_code_free(pcre);
  }

  regex_t posix{};
  // Set only once regcomp has succeeded; regfree and regexec must not see a regex_t that failed to
  // compile.
  bool posix_compiled = false;
  pcre2_code *pcre = nullptr;
};

namespace {

// Follows fnmatch: 0 means a match, so callers compare with 0.
int pattern_match(const char *pattern, const char *s, int flags)
{
  return opt.ignorecase ? fnmatch_nocase(pattern, s, flags) : fnmatch(pattern, s, flags);
}

bool dir_matches_p(const std::vector<std::string> &dirlist, const char *dir)
{
  for (const auto &element : dirlist) {
    const char *d = element.c_str();
    if (*d == '/')
      ++d;
    if (has_wildcards_p(d) ? pattern_match(d, dir, FNM_PATHNAME) == 0 : subdir_p(d, dir))
      return true;
  }
  return false;
}

} // namespace

bool in_acclist(const std::vector<std::string> &list, const char *s, bool backward)
{
  for (const auto &element : list) {
    const char *e = element.c_str();
    // A wildcard entry is matched against the whole of s, whatever backward says; backward only
    // turns the comparison of plain entries from equality into a tail match.
    if (has_wildcards_p(e)) {
      if (pattern_match(e, s, 0) == 0)
        return true;
    } else if (backward) {
      if (match_tail(s, e, opt.ignorecase))
        return true;
    } else if (opt.ignorecase ? ascii::equal_nocase(s, e) : std::strcmp(s, e) == 0) {
      return true;
    }
  }
  return false;
}

bool acceptable(const char *name)
{
  // Compared with the full name, before the directories are cut off, and ahead of both lists, so
  // neither can refuse the output document.
  if (opt.outputdocument && *opt.outputdocument == name)
    return true;
  const char *slash = std::strrchr(name, '/');
  const char *base = slash ? slash + 1 : name;
  // With both lists set a name must be on the first and off the second; with one set, that one
  // decides.
  if (!opt.accept.empty()) {
    if (!in_acclist(opt.accept, base, true))
      return false;
    return opt.reject.empty() || !in_acclist(opt.reject, base, true);
  }
  if (!opt.reject.empty())
    return !in_acclist(opt.reject, base, true);
  return true;
}

bool accept_url(const char *url)
{
  // One matcher serves both expressions, so both have to be compiled in the dialect it reads.
  if (!opt.regex_matcher)
    return true;
  if (opt.accept_regex && !opt.regex_matcher(opt.accept_regex.get(), url))
    return false;
  if (opt.reject_regex && opt.regex_matcher(opt.reject_regex.get(), url))
    return false;
  return true;
}

bool accept_domain(const url *u)
{
  if (u == nullptr)
    internal_error("accept_domain without a URL");
  if (!opt.domains.empty() && !sufmatch(opt.domains, u->host))
    return false;
  if (!opt.excludedomains.empty() && sufmatch(opt.excludedomains, u->host))
    return false;
  return true;
}

bool accdir(const char *directory)
{
  // Entries lose their leading slash in dir_matches_p too, so both sides compare alike. A
  // directory that is both included and excluded is refused.
  if (*directory == '/')
    ++directory;
  if (!opt.includedirectories.empty() && !dir_matches_p(opt.includedirectories, directory))
    return false;
  if (!opt.excludedirectories.empty() && dir_matches_p(opt.excludedirectories, directory))
    return false;
  return true;
}

bool subdir_p(const char *d1, const char *d2)
{
  if (!*d1)
    return true;
  if (opt.ignorecase) {
    for (; *d1 && *d2 && ascii::to_lower(*d1) == ascii::to_lower(*d2); ++d1, ++d2) {
    }
  } else {
    for (; *d1 && *d2 && *d1 == *d2; ++d1, ++d2) {
    }
  }
  // The loop has skipped the common prefix. d1 must be used up and d2 must stand at a component
  // boundary: "pub" covers "pub" and "pub/linux" but not "public".
  return !*d1 && (!*d2 || *d2 == '/');
}

regex_ptr compile_posix_regex(const char *text)
{
  auto regex = std::make_shared<kelm_regex>();
  // --ignore-case covers the URL patterns as it covers the name lists.
  const int flags = REG_EXTENDED | REG_NOSUB | (opt.ignorecase ? REG_ICASE : 0);
  int code = regcomp(&regex->posix, text, flags);
  // On this path posix_compiled stays false, so the destructor leaves the failed regex_t alone.
  if (code != 0) {
    char message[256];
    regerror(code, &regex->posix, message, sizeof message);
    std::fprintf(stderr, _("Invalid regular expression %s, %s\n"), quote(text), message);
    return nullptr;
  }
  regex->posix_compiled = true;
  return regex;
}

regex_ptr compile_pcre_regex(const char *text)
{
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code *compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED,
                                       opt.ignorecase ? PCRE2_CASELESS : 0, &code, &offset,
                                       nullptr);
  if (!compiled) {
    PCRE2_UCHAR message[256];
    // A negative result means the library gave no complete text for the code; the number is
    // printed instead.
    if (pcre2_get_error_message(code, message, sizeof message) < 0)
      std::snprintf(reinterpret_cast<char *>(message), sizeof message, "error %d", code);
    std::fprintf(stderr, _("Invalid regular expression %s, %s\n"), quote(text),
                 reinterpret_cast<const char *>(message));
    return nullptr;
  }
  auto regex = std::make_shared<kelm_regex>();
  // The kelm_regex owns the compiled pattern from here and frees it with the last shared pointer.
  regex->pcre = compiled;
  return regex;
}

bool match_posix_regex(const kelm_regex *regex, const char *s)
{
  // An expression of the other dialect counts as no match, just as a null one does.
  if (!regex || !regex->posix_compiled)
    return false;
  // No match offsets are asked for, in keeping with REG_NOSUB. The pattern may match anywhere in s
  // unless it carries its own anchors.
  int rc = regexec(&regex->posix, s, 0, nullptr, 0);
  if (rc == 0)
    return true;
  if (rc != REG_NOMATCH)
    logprintf(log_detail, _("Error while matching %s: %d\n"), quote(s), rc);
  return false;
}

bool match_pcre_regex(const kelm_regex *regex, const char *s)
{
  if (!regex || !regex->pcre)
    return false;
  // 30 result slots: ten offset pairs plus the library's work space.
  constexpr uint32_t result_pairs = 10;
  // Made anew for each call and freed on every return path; the compiled pattern itself is only
  // read.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create(result_pairs, nullptr), pcre2_match_data_free);
  if (!data)
    memfatal("match_pcre_regex", -3);
  int rc = pcre2_match(regex->pcre, reinterpret_cast<PCRE2_SPTR>(s), std::strlen(s), 0, 0,
                       data.get(), nullptr);
  // 0: matched, but with more groups than slots.
  if (rc >= 0)
    return true;
  // A plain mismatch is silent; other negative codes, such as an exceeded match limit, are logged
  // and still give false.
  if (rc != PCRE2_ERROR_NOMATCH)
    logprintf(log_detail, _("Error while matching %s: %d\n"), quote(s), rc);
  return false;
}
