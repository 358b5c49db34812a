// Charsets of URLs, conversion to UTF-8 and IDNA host names.
//
// IDNA goes through libidn2. The older libidn calls and their libidn2
// counterparts used here (the same mapping libidn2's compatibility layer
// documents):
//   idna_to_ascii_8z(in, &out, IDNA_USE_STD3_ASCII_RULES = 2)
//     -> idn2_to_ascii_8z(in, &out, IDN2_USE_STD3_ASCII_RULES (32)
//                                   | IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL)
//   idna_to_unicode_8zlz(in, &out, 2)
//     -> idn2_to_unicode_8zlz(in, &out, IDN2_USE_STD3_ASCII_RULES)
//   idna_strerror(code)          -> idn2_strerror(code)  (codes are IDN2_*)
//   stringprep_locale_charset()  -> nl_langinfo(CODESET)
//   idn_free / free              -> idn2_free
#include "iri.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <idn2.h>
#include <langinfo.h>

#include "init.h"
#include "kelm.h"
#include "log.h"
#include "utils.h"

namespace {

constexpr int kIdnEncodeFlags = IDN2_USE_STD3_ASCII_RULES | IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL;
constexpr int kIdnDecodeFlags = IDN2_USE_STD3_ASCII_RULES;

// Longest URL text converted at once; longer texts are left as written.
constexpr std::size_t kMaxConvertLength = 1 << 20;

struct iconv_closer {
  iconv_t cd;
  explicit iconv_closer(iconv_t c) : cd(c) {}
  iconv_closer(const iconv_closer &) = delete;
  iconv_closer &operator=(const iconv_closer &) = delete;
  ~iconv_closer()
  {
    if (cd != reinterpret_cast<iconv_t>(-1))
      iconv_close(cd);
  }
};

struct idn2_string {
  char *p = nullptr;
  idn2_string() = default;
  idn2_string(const idn2_string &) = delete;
  idn2_string &operator=(const idn2_string &) = delete;
  ~idn2_string() { idn2_free(p); }
};

// Decodes only the escapes of non-ASCII bytes: a text without any non-ASCII
// byte then has nothing to convert.
std::string decode_high_escapes(std::string_view s)
{
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (int v = ascii::escape_at(s, k); v >= 0x80) {
      out += static_cast<char>(v);
      k += 2;
      continue;
    }
    out += s[k];
  }
  return out;
}

void debug_charset(const char *format, const std::optional<std::string_view> &charset)
{
  if (!opt.debug)
    return;
  if (charset)
    debug_logprintf(format, quote(*charset));
  else
    debug_logprintf(format, "None");
}

// Stores charset in slot, unless slot already holds it in another case.
void store_charset(std::optional<std::string> &slot, std::optional<std::string_view> charset)
{
  if (slot && charset && ascii::equal_nocase(*slot, *charset))
    return;
  if (charset)
    slot = std::string(*charset);
  else
    slot.reset();
}

} // namespace

std::unique_ptr<iri> iri_new()
{
  auto i = std::make_unique<iri>();
  i->uri_charset = opt.remoteencoding;
  i->convert_to_utf8 = opt.iri;
  return i;
}

std::unique_ptr<iri> iri_dup(const iri &i)
{
  return std::make_unique<iri>(i);
}

std::optional<std::string_view> local_encoding()
{
  if (opt.localencoding)
    return *opt.localencoding;
  return std::nullopt;
}

void set_uri_encoding(iri &i, std::optional<std::string_view> charset, bool force)
{
  debug_charset("URI encoding = %s\n", charset);
  if (!force && opt.remoteencoding)
    return;
  store_charset(i.uri_charset, charset);
}

void set_content_encoding(iri &i, std::optional<std::string_view> charset)
{
  debug_charset("URI content encoding = %s\n", charset);
  if (opt.remoteencoding)
    return;
  store_charset(i.content_charset, charset);
}

bool check_encoding_name(std::string_view name)
{
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      logprintf(log_detail, _("Encoding %s isn't valid\n"), quote(name));
      return false;
    }
  }
  return true;
}

bool encoding_known_p(const std::string &name)
{
  iconv_closer cd(iconv_open("UTF-8", name.c_str()));
  return cd.cd != reinterpret_cast<iconv_t>(-1);
}

std::optional<std::string> parse_charset(std::string_view text)
{
  if (text.empty())
    return std::nullopt;
  constexpr std::string_view key = "charset=";
  std::size_t at = std::string_view::npos;
  for (std::size_t k = 0; k + key.size() <= text.size(); ++k) {
    if (ascii::equal_nocase(text.substr(k, key.size()), key)) {
      at = k + key.size();
      break;
    }
  }
  if (at == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = text.substr(at);
  std::string_view value;
  if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
    // charset="utf-8" names utf-8.
    std::size_t close = rest.find(rest[0], 1);
    value = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    std::size_t end = rest.find_first_of(" \t\r\n\f\v");
    value = rest.substr(0, end);
  }
  if (!check_encoding_name(value))
    return std::nullopt;
  return std::string(value);
}

std::string find_locale()
{
  const char *cs = nl_langinfo(CODESET);
  return cs && *cs ? cs : "ASCII";
}

namespace {

// Feeds bytes through iconv as they come, keeping an incomplete multibyte
// sequence back until more bytes arrive: whether an escaped ASCII byte is
// a delimiter or the trail byte of a character (Shift_JIS "%95%5C") depends
// on that.
class converter {
public:
  explicit converter(iconv_t cd) : cd_(cd) {}

  [[nodiscard]] bool feed(std::string_view bytes)
  {
    tail_ += bytes;
    return run(false);
  }
  // Bytes copied to the output without conversion.
  void literal(std::string_view text) { out_ += text; }
  // Inside a multibyte sequence.
  [[nodiscard]] bool pending() const { return !tail_.empty(); }

  [[nodiscard]] bool finish()
  {
    if (!run(true))
      return false;
    char buf[64];
    char *outp = buf;
    std::size_t outleft = sizeof buf;
    if (iconv(cd_, nullptr, nullptr, &outp, &outleft) != static_cast<std::size_t>(-1))
      out_.append(buf, static_cast<std::size_t>(outp - buf));
    return true;
  }
  std::string take() { return std::move(out_); }

private:
  bool run(bool final)
  {
    std::size_t pos = 0;
    while (pos < tail_.size()) {
      char *inp = tail_.data() + pos;
      std::size_t inleft = tail_.size() - pos;
      char buf[256];
      char *outp = buf;
      std::size_t outleft = sizeof buf;
      std::size_t r = iconv(cd_, &inp, &inleft, &outp, &outleft);
      int e = errno;
      out_.append(buf, static_cast<std::size_t>(outp - buf));
      pos = tail_.size() - inleft;
      if (r != static_cast<std::size_t>(-1) || e == E2BIG)
        continue;
      if (e == EINVAL && !final)
        break; // wait for the rest of the character
      if (e == EILSEQ || e == EINVAL) {
        if (!invalid_reported_) {
          logprintf(log_detail, _("Incomplete or invalid multibyte sequence encountered\n"));
          invalid_reported_ = true;
        }
        out_ += tail_[pos++];
        continue;
      }
      logprintf(log_detail, _("Unhandled errno %d\n"), e);
      return false;
    }
    tail_.erase(0, pos);
    return true;
  }

  iconv_t cd_;
  std::string out_;
  std::string tail_;
  bool invalid_reported_ = false;
};

} // namespace

bool do_conversion(const char *to, const char *from, std::string_view input, std::string &output)
{
  iconv_closer cd(iconv_open(to, from));
  if (cd.cd == reinterpret_cast<iconv_t>(-1)) {
    logprintf(log_detail, _("Conversion from %s to %s isn't supported\n"), quote_n(0, from),
              quote_n(1, to));
    return false;
  }
  // Escapes of non-ASCII bytes are decoded and converted. An escape of an
  // ASCII byte (%2F, %3F, %23, %25, ...) stays as written, so conversion
  // never turns an escaped delimiter into a real one, unless it completes
  // a multibyte character begun before it.
  converter conv(cd.cd);
  std::string run;
  for (std::size_t k = 0; k < input.size(); ++k) {
    if (int escaped = ascii::escape_at(input, k); escaped >= 0) {
      auto v = static_cast<char>(escaped);
      if (static_cast<unsigned char>(v) >= 0x80) {
        run += v;
      } else {
        if (!conv.feed(run))
          return false;
        run.clear();
        if (conv.pending()) {
          if (!conv.feed(std::string_view(&v, 1)))
            return false;
        } else {
          conv.literal(input.substr(k, 3));
        }
      }
      k += 2;
    } else {
      run += input[k];
    }
  }
  if (!conv.feed(run) || !conv.finish())
    return false;
  output = conv.take();
  // A URL with credentials must not reach the log.
  if (input.find('@') == std::string_view::npos && output.find('@') == std::string::npos)
    logprintf(log_detail, _("converted '%s' (%s) -> '%s' (%s)\n"), std::string(input).c_str(), from,
              output.c_str(), to);
  return true;
}

bool remote_to_utf8(const iri &i, std::string_view text, std::string &converted)
{
  if (!i.uri_charset)
    return false;
  if (ascii::equal_nocase(*i.uri_charset, "UTF-8") || ascii::equal_nocase(*i.uri_charset, "UTF8")) {
    if (!ascii::has_non_ascii(text))
      return false;
    converted = std::string(text);
    return true;
  }
  // Nothing but ASCII (escapes of ASCII bytes included): nothing to convert,
  // and the text must come out exactly as written.
  if (text.size() > kMaxConvertLength || !ascii::has_non_ascii(decode_high_escapes(text)))
    return false;
  std::string out;
  if (!do_conversion("UTF-8", i.uri_charset->c_str(), text, out))
    return false;
  if (out == text)
    return false;
  converted = std::move(out);
  return true;
}

std::optional<std::string> locale_to_utf8(std::string_view text)
{
  std::string from = opt.localencoding ? *opt.localencoding : find_locale();
  if (ascii::equal_nocase(from, "UTF-8") || ascii::equal_nocase(from, "UTF8"))
    return std::nullopt;
  if (text.size() > kMaxConvertLength || !ascii::has_non_ascii(decode_high_escapes(text)))
    return std::nullopt;
  std::string out;
  if (!do_conversion("UTF-8", from.c_str(), text, out) || out == text)
    return std::nullopt;
  return out;
}

std::optional<std::string> idn_encode(const iri &i, std::string_view host)
{
  std::string utf8;
  if (!i.convert_to_utf8) {
    if (!remote_to_utf8(i, host, utf8))
      return std::nullopt;
  } else {
    utf8 = std::string(host);
  }
  // The STD3 rules allow only letters, digits, "-" and "." among ASCII
  // characters. libidn2 drops other ones silently instead of refusing the
  // name ("a_b" would become "ab", another host), so they are refused here.
  int rc = IDN2_OK;
  for (char ch : utf8) {
    auto c = static_cast<unsigned char>(ch);
    bool ldh = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ldh)
      rc = IDN2_DISALLOWED;
  }
  idn2_string out;
  if (rc == IDN2_OK) {
    rc = idn2_to_ascii_8z(utf8.c_str(), &out.p, kIdnEncodeFlags);
    if (rc == IDN2_OK && (!out.p || !*out.p))
      rc = IDN2_DISALLOWED; // nothing left of the name
  }
  if (rc != IDN2_OK) {
    logprintf(log_detail, _("idn_encode failed (%d): %s\n"), rc, quote(idn2_strerror(rc)));
    return std::nullopt;
  }
  return std::string(out.p);
}

std::optional<std::string> idn_decode(std::string_view host)
{
  std::string in(host);
  idn2_string out;
  int rc = idn2_to_unicode_8zlz(in.c_str(), &out.p, kIdnDecodeFlags);
  if (rc != IDN2_OK) {
    logprintf(log_detail, _("idn_decode failed (%d): %s\n"), rc, quote(idn2_strerror(rc)));
    return std::nullopt;
  }
  return std::string(out.p);
}
