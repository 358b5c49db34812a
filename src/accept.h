// The settings' acceptance rules: file names against the accept/reject
// lists, directories against the include/exclude lists, URLs against the
// accept/reject regular expressions (all honour the ignorecase setting),
// hosts against the domain lists.
//   if (acceptable(file) && accdir(dir)) ...
#pragma once

#include <string>
#include <vector>

#include "utils.h" // regex_ptr

// Whether a file name passes the accept/reject lists.
[[nodiscard]] bool acceptable(const char *name);
// Whether a URL passes the compiled accept/reject regular expressions.
[[nodiscard]] bool accept_url(const char *url);
struct url;

// The crawler's domain rule: false when the domains list is set and no entry
// is a suffix of the URL's host, or when excludedomains has one that is.
// The URL's host must be set.
[[nodiscard]] bool accept_domain(const url *u);
// Whether a directory passes the include/exclude directory lists.
[[nodiscard]] bool accdir(const char *directory);
// d1 is d2 or one of its ancestors ("" is everyone's).
[[nodiscard]] bool subdir_p(const char *d1, const char *d2);
[[nodiscard]] bool in_acclist(const std::vector<std::string> &list, const char *s, bool backward);

// Regular expressions for acceptregex/rejectregex. The compilers print
// "Invalid regular expression ..." to standard error and return null on a
// bad pattern; matching errors are logged and count as no match.
// With ignorecase on, the patterns match without regard to case.
[[nodiscard]] regex_ptr compile_posix_regex(const char *text);
[[nodiscard]] regex_ptr compile_pcre_regex(const char *text);
[[nodiscard]] bool match_posix_regex(const kelm_regex *regex, const char *s);
[[nodiscard]] bool match_pcre_regex(const kelm_regex *regex, const char *s);
