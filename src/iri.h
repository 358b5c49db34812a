// Internationalised URLs: the charsets that travel with a URL, charset-name
// validation and extraction, conversion of URL text to UTF-8 (iconv) and
// IDNA encoding/decoding of host names (libidn2).
//   auto i = iri_new();
//   set_content_encoding(*i, parse_charset("text/html; charset=koi8-r"));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct iri {
  std::optional<std::string> uri_charset;     // charset the URL text is in
  std::optional<std::string> content_charset; // charset of the linking document
  std::optional<std::string> unconverted_url; // URL as written, when converted
  bool convert_to_utf8 = false;               // starts as the iri setting
};

// uri_charset from the remoteencoding setting, convert_to_utf8 from iri.
[[nodiscard]] std::unique_ptr<iri> iri_new();
[[nodiscard]] std::unique_ptr<iri> iri_dup(const iri &i);

// The localencoding setting as a charset argument; nullopt when unset.
[[nodiscard]] std::optional<std::string_view> local_encoding();

// Set uri_charset (nullopt clears). Ignored while remoteencoding is set,
// unless force. Equal names (case-insensitive) leave the record unchanged.
void set_uri_encoding(iri &i, std::optional<std::string_view> charset, bool force);
// Set content_charset; ignored while remoteencoding is set.
void set_content_encoding(iri &i, std::optional<std::string_view> charset);

// True when name is ASCII without white space; otherwise logs
// "Encoding %s isn't valid" and returns false.
[[nodiscard]] bool check_encoding_name(std::string_view name);

// Whether iconv can convert text in the charset to UTF-8.
[[nodiscard]] bool encoding_known_p(const std::string &name);

// The charset named by "charset=" in a Content-Type style value, nullopt
// when none or invalid. A quoted value (charset="utf-8") is unquoted.
[[nodiscard]] std::optional<std::string> parse_charset(std::string_view text);

// The charset of the current locale (e.g. "UTF-8", "ANSI_X3.4-1968").
[[nodiscard]] std::string find_locale();

// Converts text written in i.uri_charset to UTF-8. True with the result in
// converted when a conversion took place. Escapes of reserved and unsafe
// ASCII bytes (%2F, %3F, %23, %25, ...) survive unchanged; escapes of
// non-ASCII bytes are decoded and converted (the caller re-escapes).
[[nodiscard]] bool remote_to_utf8(const iri &i, std::string_view text, std::string &converted);

// Converts text from the localencoding setting (or the locale's charset) to
// UTF-8; nullopt when no conversion took place.
[[nodiscard]] std::optional<std::string> locale_to_utf8(std::string_view text);

// Charset conversion of a URL text (escapes handled as in remote_to_utf8).
// False when iconv cannot convert between the charsets.
[[nodiscard]] bool do_conversion(const char *to, const char *from, std::string_view input,
                                 std::string &output);

// ASCII (IDNA, punycode) form of host, nullopt on failure (logged).
[[nodiscard]] std::optional<std::string> idn_encode(const iri &i, std::string_view host);
// Unicode form of an ASCII host in the locale's charset, nullopt on failure.
[[nodiscard]] std::optional<std::string> idn_decode(std::string_view host);
