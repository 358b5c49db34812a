// The HTTP wire layer: request and response heads, header value parsers,
// short-body skipping and the kept-alive connection.
#include "http-header.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "body.h"
#include "connect.h"
#include "host.h"
#include "init.h"
#include "log.h"
#include "url.h"
#include "utils.h"
#include "worker-connections.h"

namespace {

bool is_secret_header(std::string_view name, head_copy form)
{
  if (form == head_copy::wire)
    return false;
  // Request heads carry no Set-Cookie, so the log copy masks exactly the
  // secret headers.
  return form == head_copy::log ? secret_header_p(name) : credential_header_p(name);
}

// A CR or LF inside a name or value would end the header early and let the
// rest be read as another header: it goes out as a space (the way folded
// lines are unfolded).
void append_header_text(std::string &out, std::string_view text)
{
  for (char c : text)
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::vector<header_field>::iterator find_header(request &req, std::string_view name)
{
  return std::find_if(req.headers.begin(), req.headers.end(),
                      [&](const header_field &h) { return ascii::equal_nocase(h.name, name); });
}

// Request bodies are sent in pieces of this size.
constexpr std::size_t body_piece = 8192;

} // namespace

// ---------------------------------------------------------------- requests

request_ptr request_new(const char *method, std::string target)
{
  auto req = std::make_unique<request>();
  req->method = method;
  req->target = std::move(target);
  req->headers.reserve(8);
  return req;
}

const char *request_method(const request &req) { return req.method; }

void request_set_method(request &req, const char *method, std::string target)
{
  req.method = method;
  req.target = std::move(target);
}

void request_set_header(request &req, std::string_view name, std::string value)
{
  auto it = find_header(req, name);
  if (it != req.headers.end()) {
    it->name.assign(name);
    it->value = std::move(value);
    return;
  }
  req.headers.push_back({std::string(name), std::move(value)});
}

void request_set_header(request &req, std::string_view name, const char *value)
{
  if (value)
    request_set_header(req, name, std::string(value));
}

void request_set_header(request &req, std::string_view name,
                        const std::optional<std::string> &value)
{
  if (value)
    request_set_header(req, name, *value);
}

void request_set_user_header(request &req, std::string_view text)
{
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return;
  std::string_view value = text.substr(colon + 1);
  while (!value.empty() && ascii::is_space(value.front()))
    value.remove_prefix(1);
  request_set_header(req, text.substr(0, colon), std::string(value));
}

bool request_remove_header(request &req, std::string_view name)
{
  auto it = find_header(req, name);
  if (it == req.headers.end())
    return false;
  req.headers.erase(it);
  return true;
}

std::string request_serialize(const request &req, head_copy form)
{
  std::string_view method = req.method ? req.method : "";
  std::size_t size = method.size() + 1 + req.target.size() + 1 + 8 + 2;
  for (const auto &h : req.headers)
    size += h.name.size() + 2 +
            (is_secret_header(h.name, form) ? std::strlen(secret_mask) : h.value.size()) + 2;
  size += 2;

  std::string head;
  head.reserve(size);
  head.append(method).append(" ");
  append_header_text(head, req.target);
  head.append(" HTTP/1.1\r\n");
  for (const auto &h : req.headers) {
    append_header_text(head, h.name);
    head.append(": ");
    if (is_secret_header(h.name, form))
      head.append(secret_mask);
    else
      append_header_text(head, h.value);
    head.append("\r\n");
  }
  head.append("\r\n");
  return head;
}

int request_send(const request &req, int fd, FILE *copy_file)
{
  std::string head = request_serialize(req, head_copy::wire);
  if (opt.debug) {
    std::string logged = request_serialize(req, head_copy::log);
    debug_logprintf("\n---request begin---\n%s---request end---\n", logged.c_str());
  }
  std::string masked;
  if (copy_file)
    masked = request_serialize(req, head_copy::archive);

  if (head.size() > static_cast<std::size_t>(INT_MAX)) {
    errno = E2BIG;
    logprintf(log_detail, _("Failed writing HTTP request: %s.\n"), std::strerror(errno));
    return -1;
  }
  int write_error = fd_write(fd, head.data(), static_cast<int>(head.size()), -1);
  if (write_error < 0) {
    logprintf(log_detail, _("Failed writing HTTP request: %s.\n"), fd_errstr(fd));
    return write_error;
  }
  // Flushed at once: a full disk must show here, not when the record is
  // assembled later.
  if (copy_file && (std::fwrite(masked.data(), 1, masked.size(), copy_file) != masked.size() ||
                    std::fflush(copy_file) != 0))
    return body_copy_write_error;
  return write_error;
}

int body_file_send(int fd, const char *path, wgint size, FILE *copy_file)
{
  DEBUGP(("[writing BODY file %s ... ", path));
  file_ptr fp(std::fopen(path, "rb"));
  if (!fp)
    return body_write_error;
  return body_stream_send(fd, fp.get(), size, copy_file);
}

int body_stream_send(int fd, FILE *source, wgint size, FILE *copy_file)
{
  if (fseeko(source, 0, SEEK_SET) != 0)
    return body_write_error;
  char chunk[body_piece];
  wgint written = 0;
  while (written < size) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, source);
    if (got == 0)
      break;
    int towrite = static_cast<int>(std::min<wgint>(static_cast<wgint>(got), size - written));
    if (fd_write(fd, chunk, towrite, -1) < 0)
      return body_read_error;
    if (copy_file &&
        std::fwrite(chunk, 1, static_cast<std::size_t>(towrite), copy_file) !=
            static_cast<std::size_t>(towrite))
      return body_copy_write_error;
    written += towrite;
  }
  if (written < size) {
    if (!std::ferror(source))
      errno = EINVAL;
    return body_write_error;
  }
  if (copy_file && std::fflush(copy_file) != 0)
    return body_copy_write_error;
  DEBUGP(("done]\n"));
  return 0;
}

// --------------------------------------------------------------- responses

const char *response_head_terminator(const char *start, const char *peeked, int peeklen)
{
  if (start == peeked && peeklen > 0 &&
      std::memcmp(start, "HTTP", static_cast<std::size_t>(std::min(peeklen, 4))) != 0)
    return start;

  const char *end = peeked + peeklen;
  // Start two bytes back so that a terminator split across reads is seen.
  const char *p = peeked - start < 2 ? start : peeked - 2;
  for (; end - p > 2; ++p) {
    if (*p != '\n')
      continue;
    if (p[1] == '\r' && p[2] == '\n')
      return p + 3;
    if (p[1] == '\n')
      return p + 2;
  }
  if (end - start >= 2 && end[-2] == '\n' && end[-1] == '\n')
    return end;
  return nullptr;
}

std::optional<std::string> read_http_response_head(int fd)
{
  auto head = fd_read_hunk(fd, response_head_terminator, http_response_head_hint,
                           http_response_head_max);
  // The hunk reader hands back what came before an end of stream. A head
  // cut off before its empty line may have lost the very headers (length,
  // encoding) that say how to read the body: taken as complete it would
  // turn a broken transfer into a success.
  if (head && !head->empty() &&
      response_head_terminator(head->data(), head->data(), static_cast<int>(head->size())) !=
          head->data() + head->size()) {
    errno = EPROTO;
    return std::nullopt;
  }
  return head;
}

response_ptr resp_new(std::string head)
{
  auto resp = std::make_unique<response>();
  resp->head = std::move(head);
  const std::string &h = resp->head;
  if (h.empty())
    return resp;

  resp->lines.reserve(16);
  std::size_t pos = 0;
  const std::size_t n = h.size();
  for (;;) {
    resp->lines.push_back(pos);
    if (pos >= n || h[pos] == '\n' || (h[pos] == '\r' && pos + 1 < n && h[pos + 1] == '\n'))
      break;
    // A line beginning with a space or tab continues the header before it.
    do {
      std::size_t lf = h.find('\n', pos);
      pos = lf == std::string::npos ? n : lf + 1;
    } while (pos < n && (h[pos] == ' ' || h[pos] == '\t'));
  }
  resp->lines.push_back(std::string::npos);
  return resp;
}

int resp_header_locate(const response &resp, std::string_view name, int start,
                       std::string_view *value)
{
  const auto &lines = resp.lines;
  std::string_view head = resp.head;
  if (lines.size() < 3)
    return -1;
  for (std::size_t i = static_cast<std::size_t>(std::max(start, 1));
       i + 1 < lines.size() && lines[i + 1] != std::string::npos; ++i) {
    std::string_view line = head.substr(lines[i], lines[i + 1] - lines[i]);
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        !ascii::equal_nocase(line.substr(0, name.size()), name))
      continue;
    if (value)
      *value = ascii::trim(line.substr(name.size() + 1));
    return static_cast<int>(i);
  }
  return -1;
}

bool resp_header_get(const response &resp, std::string_view name, std::string_view *value)
{
  return resp_header_locate(resp, name, 0, value) != -1;
}

bool resp_header_copy(const response &resp, std::string_view name, char *buf, std::size_t size)
{
  std::string_view value;
  if (!resp_header_get(resp, name, &value))
    return false;
  if (size > 0) {
    std::size_t len = std::min(value.size(), size - 1);
    std::memcpy(buf, value.data(), len);
    buf[len] = '\0';
  }
  return true;
}

std::optional<std::string> resp_header_strdup(const response &resp, std::string_view name)
{
  std::string_view value;
  if (!resp_header_get(resp, name, &value))
    return std::nullopt;
  return std::string(value);
}

int resp_status(const response &resp, std::string *message)
{
  if (resp.lines.empty()) {
    if (message)
      *message = _("No headers, assuming HTTP/0.9");
    return 200;
  }
  if (resp.lines.size() < 2 || resp.lines[1] == std::string::npos)
    return -1;

  std::string_view line = std::string_view(resp.head).substr(0, resp.lines[1]);
  if (line.size() < 4 || line.substr(0, 4) != "HTTP")
    return -1;
  std::size_t p = 4;
  // The version is skipped, not interpreted.
  if (p < line.size() && line[p] == '/') {
    ++p;
    while (p < line.size() && ascii::is_digit(line[p]))
      ++p;
    if (p < line.size() && line[p] == '.')
      ++p;
    while (p < line.size() && ascii::is_digit(line[p]))
      ++p;
  }
  while (p < line.size() && ascii::is_space(line[p]))
    ++p;
  if (line.size() - p < 3 || !ascii::is_digit(line[p]) || !ascii::is_digit(line[p + 1]) ||
      !ascii::is_digit(line[p + 2]))
    return -1;
  int code = (line[p] - '0') * 100 + (line[p + 1] - '0') * 10 + (line[p + 2] - '0');
  if (message)
    *message = std::string(ascii::trim(line.substr(p + 3)));
  return code;
}

void print_server_response(const response &resp, const char *prefix)
{
  const auto &lines = resp.lines;
  for (std::size_t i = 0; i + 1 < lines.size() && lines[i + 1] != std::string::npos; ++i) {
    std::string line = resp.head.substr(lines[i], lines[i + 1] - lines[i]);
    if (!line.empty() && line.back() == '\n')
      line.pop_back();
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    // Echoed as the debug log shows it: cookie values stay out of log files.
    logprintf(log_unconditional, "%s%s\n", prefix, escnonprint(mask_cookie_values(line).c_str()));
  }
}

// ----------------------------------------------------------- header values

namespace {

// Reads a non-negative decimal number at *p; false when there is none or it
// does not fit.
bool read_decimal(std::string_view s, std::size_t *p, wgint *out)
{
  const char *b = s.data() + *p;
  const char *e = s.data() + s.size();
  if (b == e || !ascii::is_digit(*b))
    return false;
  auto [ptr, ec] = std::from_chars(b, e, *out);
  if (ec != std::errc())
    return false;
  *p += static_cast<std::size_t>(ptr - b);
  return true;
}

} // namespace

bool parse_content_range(std::string_view value, wgint *first, wgint *last,
                         wgint *entity_length)
{
  std::size_t p = 0;
  if (ascii::starts_with_nocase(value, "bytes")) {
    p = 5;
    if (p < value.size() && value[p] == ':')
      ++p;
    while (p < value.size() && ascii::is_space(value[p]))
      ++p;
    if (p == value.size())
      return false;
  }
  wgint f = 0, l = 0, len = -1;
  if (!read_decimal(value, &p, &f))
    return false;
  if (p >= value.size() || value[p] != '-')
    return false;
  ++p;
  if (!read_decimal(value, &p, &l))
    return false;
  if (p >= value.size() || value[p] != '/')
    return false;
  ++p;
  if (p < value.size() && value[p] == '*')
    len = -1;
  else if (!read_decimal(value, &p, &len))
    return false;
  // An inverted range, or one past the stated length, would give a body
  // length that cannot be.
  if (l < f || (len != -1 && l >= len))
    return false;
  *first = f;
  *last = l;
  *entity_length = len;
  return true;
}

rfc2231_kind modify_param_name(std::string_view *name)
{
  std::size_t first = name->find('*');
  if (first == std::string_view::npos)
    return rfc2231_none;
  std::size_t last = name->rfind('*');
  rfc2231_kind kind;
  if (first != last)
    kind = rfc2231_encoded;
  else if (first == name->size() - 1)
    kind = rfc2231_encoded;
  else
    kind = rfc2231_plain;
  *name = name->substr(0, first);
  return kind;
}

void modify_param_value(std::string_view *value, rfc2231_kind kind)
{
  if (kind != rfc2231_encoded)
    return;
  std::size_t quote = value->rfind('\'');
  if (quote != std::string_view::npos)
    *value = value->substr(quote + 1);
}

bool extract_param(std::string_view *cursor, std::string_view *name,
                   std::optional<std::string_view> *value, char separator, bool *is_url_encoded,
                   rfc2231_kind *kind_out, bool quoted_pairs)
{
  std::string_view s = *cursor;
  std::size_t p = 0;
  const std::size_t n = s.size();
  auto skip_ws = [&] {
    while (p < n && ascii::is_space(s[p]))
      ++p;
  };
  auto finish = [&](bool result) {
    *cursor = s.substr(std::min(p, n));
    return result;
  };

  if (is_url_encoded)
    *is_url_encoded = false;
  skip_ws();
  if (p == n)
    return finish(false);

  std::size_t name_begin = p;
  while (p < n && !ascii::is_space(s[p]) && s[p] != '=' && s[p] != separator)
    ++p;
  if (p == name_begin)
    return finish(false);
  std::string_view pname = s.substr(name_begin, p - name_begin);
  skip_ws();

  if (p == n || s[p] == separator) {
    if (p < n)
      ++p;
    *name = pname;
    *value = std::nullopt;
    return finish(true);
  }
  if (s[p] != '=')
    return finish(false);
  ++p;
  skip_ws();

  std::string_view pvalue;
  if (p < n && s[p] == '"') {
    ++p;
    std::size_t close = p;
    while (close < n && s[close] != '"')
      close += quoted_pairs && s[close] == '\\' ? 2 : 1;
    if (close >= n)
      return finish(false);
    pvalue = s.substr(p, close - p);
    p = close + 1;
    // Whatever stands between the closing quote and the separator is dropped.
    while (p < n && s[p] != separator)
      ++p;
  } else {
    std::size_t value_begin = p;
    while (p < n && s[p] != separator)
      ++p;
    pvalue = s.substr(value_begin, p - value_begin);
    while (!pvalue.empty() && ascii::is_space(pvalue.back()))
      pvalue.remove_suffix(1);
  }
  if (p < n)
    ++p;

  rfc2231_kind kind = modify_param_name(&pname);
  if (kind_out)
    *kind_out = kind;
  if (kind == rfc2231_encoded) {
    if (is_url_encoded)
      *is_url_encoded = true;
    modify_param_value(&pvalue, kind);
  }
  *name = pname;
  *value = pvalue;
  return finish(true);
}

void append_value_to_filename(std::string *file_name, std::string_view value,
                              bool is_url_encoded)
{
  if (is_url_encoded)
    file_name->append(url_unescaped(value));
  else
    file_name->append(value);
}

bool parse_content_disposition(std::string_view value, std::string *file_name)
{
  std::string_view cursor = value.substr(0, std::min(value.size(), content_disposition_max));
  std::string_view name;
  std::optional<std::string_view> pvalue;
  bool encoded = false;
  rfc2231_kind kind = rfc2231_none;
  // RFC 6266: the extended form (filename*, or its numbered continuations
  // joined in order) wins over a plain filename given beside it for older
  // clients.
  std::string plain, extended;
  bool has_extended = false;
  while (extract_param(&cursor, &name, &pvalue, ';', &encoded, &kind)) {
    if (!pvalue || !ascii::equal_nocase(name, "filename"))
      continue;
    if (kind == rfc2231_none) {
      append_value_to_filename(&plain, *pvalue, encoded);
    } else {
      append_value_to_filename(&extended, *pvalue, encoded);
      has_extended = true;
    }
  }
  const std::string &joined = has_extended ? extended : plain;

  // Directory parts are cut only after unescaping, so that an encoded
  // "%2F" cannot bring one back.
  std::size_t slash = joined.find_last_of("/\\");
  std::string_view base = joined;
  if (slash != std::string::npos)
    base.remove_prefix(slash + 1);
  // No empty name, no ".", "..", or hidden file such as a startup file, and
  // nothing that would upset a terminal or a shell.
  if (base.empty() || base.front() == '.')
    return false;
  if (std::any_of(base.begin(), base.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      }))
    return false;
  file_name->assign(base);
  return true;
}

// --------------------------------------------------------------- dates

namespace {

struct broken_time {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// A small scanner for the fixed English date forms; deliberately not
// strptime, whose names follow the process locale.
class date_scanner {
public:
  explicit date_scanner(const char *text) : p_(text) {}
  const char *position() const { return p_; }

  void spaces()
  {
    while (ascii::is_space(*p_))
      ++p_;
  }
  bool literal(char c)
  {
    if (*p_ != c)
      return false;
    ++p_;
    return true;
  }
  // Full or abbreviated name from table, case-insensitively; its index.
  template <std::size_t N> bool name(const char *const (&table)[N][2], int *index)
  {
    for (int form = 0; form < 2; ++form)
      for (std::size_t i = 0; i < N; ++i) {
        std::size_t len = std::strlen(table[i][form]);
        if (std::strlen(p_) >= len && ascii::equal_nocase(std::string_view(p_, len), table[i][form])) {
          p_ += len;
          *index = static_cast<int>(i);
          return true;
        }
      }
    return false;
  }
  // Up to max_digits digits (after optional spaces) within [lo, hi].
  bool number(int max_digits, int lo, int hi, int *out)
  {
    spaces();
    if (!ascii::is_digit(*p_))
      return false;
    int v = 0;
    for (int i = 0; i < max_digits && ascii::is_digit(*p_); ++i)
      v = v * 10 + (*p_++ - '0');
    if (v < lo || v > hi)
      return false;
    *out = v;
    return true;
  }
  bool clock(broken_time *t)
  {
    return number(2, 0, 23, &t->hour) && literal(':') && number(2, 0, 59, &t->minute) &&
           literal(':') && number(2, 0, 61, &t->second);
  }

private:
  const char *p_;
};

enum class date_form { rfc1123, rfc850, asctime, rfc850_full_year };

// One form; on success the rest of the text follows at *rest.
bool scan_date(const char *text, date_form form, broken_time *t, const char **rest)
{
  date_scanner s(text);
  int weekday = 0, month = 0;
  bool ok = false;
  switch (form) {
  case date_form::rfc1123: // Sun, 06 Nov 1994 08:49:37 GMT
    ok = s.name(day_names, &weekday) && s.literal(',') && s.number(2, 1, 31, &t->day) &&
         (s.spaces(), s.name(month_names, &month)) && s.number(4, 0, 9999, &t->year) &&
         s.clock(t);
    break;
  case date_form::rfc850: // Sunday, 06-Nov-94 08:49:37 GMT
    ok = s.name(day_names, &weekday) && s.literal(',') && s.number(2, 1, 31, &t->day) &&
         s.literal('-') && s.name(month_names, &month) && s.literal('-') &&
         s.number(2, 0, 99, &t->year) && s.clock(t);
    if (ok)
      t->year += t->year < 69 ? 2000 : 1900;
    break;
  case date_form::asctime: // Sun Nov  6 08:49:37 1994
    ok = s.name(day_names, &weekday) && (s.spaces(), s.name(month_names, &month)) &&
         s.number(2, 1, 31, &t->day) && s.clock(t) && s.number(4, 0, 9999, &t->year);
    break;
  case date_form::rfc850_full_year: // Sun, 06-Nov-1994 08:49:37 GMT
    ok = s.name(day_names, &weekday) && s.literal(',') && s.number(2, 1, 31, &t->day) &&
         s.literal('-') && s.name(month_names, &month) && s.literal('-') &&
         s.number(4, 0, 9999, &t->year) && s.clock(t);
    break;
  }
  t->month = month + 1;
  *rest = s.position();
  return ok;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian); days
// beyond the month's end run on into the next month, as timegm does.
std::int64_t days_from_civil(std::int64_t y, int m, int d)
{
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

} // namespace

bool check_end(const char *p)
{
  while (ascii::is_space(*p))
    ++p;
  if (!*p || std::strncmp(p, "GMT", 3) == 0)
    return true;
  return (*p == '+' || *p == '-') && ascii::is_digit(p[1]);
}

std::time_t http_atotm(const char *time_string)
{
  static constexpr date_form forms[] = {date_form::rfc1123, date_form::rfc850,
                                        date_form::asctime, date_form::rfc850_full_year};
  for (date_form form : forms) {
    broken_time t;
    const char *rest = nullptr;
    if (!scan_date(time_string, form, &t, &rest) || !check_end(rest))
      continue;
    // Any zone given is ignored: the date is taken as UTC.
    std::int64_t days = days_from_civil(t.year, t.month, t.day);
    return static_cast<std::time_t>(days * 86400 + t.hour * 3600 + t.minute * 60 + t.second);
  }
  return -1;
}

// ------------------------------------------------------------ short bodies

bool skip_short_body(int fd, wgint length, bool chunked)
{
  if (length > http_skip_threshold)
    return false;
  // Without a length or chunking the body runs to the end of the stream, so
  // the connection cannot carry another response.
  if (length < 0 && !chunked)
    return false;

  char buf[http_skip_piece + 1];
  chunk_decoder chunks(fd, nullptr);
  wgint skipped = 0;
  DEBUGP(("Skipping %s bytes of body: [", number_to_static_string(length)));
  // Every framing error leaves the connection out of step: the caller must
  // not reuse it.
  auto abort_skip = [](const char *why) {
    DEBUGP(("] aborting (%s).\n", why));
    return false;
  };
  while (length > 0 || chunked) {
    if (chunked) {
      chunk_status s = chunks.open_chunk();
      if (s == chunk_status::end)
        break;
      if (s != chunk_status::in_chunk)
        return abort_skip(chunk_status_text(s));
      // A chunked body gets the same bound as one with a length.
      if (chunks.remaining() > http_skip_threshold - skipped)
        return abort_skip("body too long");
      length = chunks.remaining();
    }
    int toread = static_cast<int>(std::min<wgint>(length, http_skip_piece));
    int ret = fd_read(fd, buf, toread, -1);
    if (ret <= 0)
      return abort_skip(ret < 0 ? fd_errstr(fd) : "EOF received");
    length -= ret;
    skipped += ret;
    if (chunked) {
      if (chunk_status s = chunks.consumed(ret); s != chunk_status::in_chunk)
        return abort_skip(chunk_status_text(s));
    }
    buf[ret] = '\0';
    DEBUGP(("%.*s", ret, buf));
  }
  DEBUGP(("] done.\n"));
  return true;
}

// ----------------------------------------------------- persistent connection

void register_persistent(const char *host, int port, int fd, bool ssl)
{
  worker_connections &run = current_connections();
  if (run.pconn_active) {
    if (run.pconn.socket == fd)
      return;
    invalidate_persistent();
  }
  persistent_connection &pconn = run.pconn;
  pconn = persistent_connection{};
  pconn.socket = fd;
  pconn.host = host;
  pconn.port = port;
  pconn.family = socket_family(fd, endpoint_peer);
  pconn.ssl = ssl;
  run.pconn_active = true;
  DEBUGP(("Registered socket %d for persistent reuse.\n", fd));
}

void invalidate_persistent()
{
  worker_connections &run = current_connections();
  if (!run.pconn_active)
    return;
  DEBUGP(("Disabling further reuse of socket %d.\n", run.pconn.socket));
  run.pconn_active = false;
  fd_close(run.pconn.socket);
  run.pconn = persistent_connection{};
}

bool persistent_is_registered(int fd)
{
  const worker_connections &run = current_connections();
  return run.pconn_active && fd >= 0 && run.pconn.socket == fd;
}

bool persistent_available_p(const char *host, int port, bool ssl, bool *host_lookup_failed)
{
  const worker_connections &run = current_connections();
  if (!run.pconn_active)
    return false;
  const persistent_connection &pconn = run.pconn;
  if (ssl != pconn.ssl)
    return false;
  if (port != pconn.port)
    return false;

  if (!ascii::equal_nocase(host, pconn.host)) {
    // TLS sessions are bound to the name checked in the certificate.
    if (ssl)
      return false;
    // NTLM authenticates the connection, not the request: another host
    // name must not inherit it.
    if (pconn.authorized || pconn.ntlm.state != 0)
      return false;
    ip_address peer;
    if (!socket_ip_address(pconn.socket, &peer, endpoint_peer)) {
      invalidate_persistent();
      return false;
    }
    address_list_ptr al = lookup_host(host, 0);
    if (!al) {
      if (host_lookup_failed)
        *host_lookup_failed = true;
      return false;
    }
    bool same = address_list_contains(*al, peer);
    address_list_release(al);
    if (!same)
      return false;
  }

  // A closed peer, or stray data, means the next head would not be ours.
  // The check must not wait: a poll with any time-out puts the process to
  // sleep until the timer fires, a context switch on every reuse.
  if (select_fd(pconn.socket, 0, wait_for_read) != 0) {
    invalidate_persistent();
    return false;
  }
  return true;
}
