/*
 * Keeps the frontier of a shared crawl in Redis: it reads the crawl's address, turns entries to
 * and from text, and runs each change to the queue as a Lua script, one atomic step on the server.
 * An entry goes from push to the queue, from lease to the sorted set of leases, and leaves through
 * ack, or returns to the queue through release or expiry. The entry's encoded text is also its
 * lease token, so C++ and Lua must agree on its layout. A page's links must be pushed before the
 * page is acknowledged, else the queue and the leases can both look empty and other workers take
 * the crawl for finished.
 */
#include "frontier.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "connect.h"
#include "host.h"
#include "log.h"
#include "openssl.h"
#include "report.h"
#include "url.h"
#include "utils.h"

namespace {

// Longest reply the store reads: replies carry one entry, a few counters or
// a bounded list of hosts; anything longer is no answer of ours.
constexpr std::size_t max_reply = 1024 * 1024;
// How long one reply may take before the connection counts as lost.
constexpr double reply_timeout = 30;
// Entries pushed in one script call: a page with more links takes several.
constexpr std::size_t push_batch = 512;
// Expired leases put back by one lease call (the rest by the next ones).
constexpr int reclaim_batch = 100;

// freeReplyObject frees a reply with its nested elements, so one owner at the top is enough;
// element pointers and views into the reply die with it.
struct reply_deleter {
  void operator()(redisReply *r) const { freeReplyObject(r); }
};
using reply_ptr = std::unique_ptr<redisReply, reply_deleter>;

struct reader_deleter {
  void operator()(redisReader *r) const { redisReaderFree(r); }
};

// Leaves out ':' and '/', so a name can neither add a part to the "kelm:NAME:..." keys nor hold a
// second slash of the address. Compares ASCII ranges, so the locale has no say.
bool name_char_p(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// The whole text must be the number: "6379x", "0" and "65536" are refused, and *port then keeps
// the value it had.
bool parse_port(std::string_view text, int *port)
{
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
    return false;
  *port = value;
  return true;
}

// Borrows from the reply and is valid only while that reply lives. A reply without text, such as
// an integer or nil, reads as empty.
std::string_view reply_text(const redisReply &r)
{
  return {r.str ? r.str : "", r.str ? r.len : 0};
}

// On failure *out may already be changed: "12a" writes 12 and returns false. Callers therefore
// parse into a local and use it only after success.
bool parse_int(std::string_view text, long long *out)
{
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

std::optional<frontier_address> parse_frontier_address(std::string_view text, std::string *error)
{
  frontier_address a;
  if (text.starts_with("redis://")) {
    text.remove_prefix(8);
  } else if (text.starts_with("rediss://")) {
    a.tls = true;
    text.remove_prefix(9);
  } else {
    *error = "the address must start with redis:// or rediss://";
    return std::nullopt;
  }
  // The first slash ends the authority, so a slash in the password has to be written escaped. Any
  // later slash falls into the name, where name_char_p refuses it.
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    *error = "the address has no /NAME of the crawl";
    return std::nullopt;
  }
  std::string_view authority = text.substr(0, slash);
  std::string_view name = text.substr(slash + 1);
  if (name.empty() || name.size() > frontier_max_name ||
      !std::all_of(name.begin(), name.end(), name_char_p)) {
    *error = "the crawl's NAME must be 1 to 64 letters, digits, '-', '_' or '.'";
    return std::nullopt;
  }
  a.name = name;
  // Splitting at the last '@' leaves an earlier one within the credentials, while the first ':'
  // ends the user, so a password may hold both characters unescaped. Unescaping waits until after
  // the split, so that an escaped separator does not divide anything.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const std::size_t colon = credentials.find(':');
    std::string_view user = credentials.substr(0, colon);
    std::string_view password =
        colon == std::string_view::npos ? std::string_view() : credentials.substr(colon + 1);
    a.user = url_unescaped(user);
    a.password = url_unescaped(password);
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port. Without them
  // the last colon decides: a bare "::1" would be read as host ":" and port 1.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      *error = "the address has an unclosed [";
      return std::nullopt;
    }
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        *error = "the address has text after ]";
        return std::nullopt;
      }
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    *error = "the address names no host";
    return std::nullopt;
  }
  a.host = host;
  if (!port.empty() && !parse_port(port, &a.port)) {
    *error = "the port must be a number from 1 to 65535";
    return std::nullopt;
  }
  return a;
}

// ---- Entries

std::string encode_frontier_entry(const frontier_entry &e)
{
  // One field a line; URLs, hosts and charset names never hold a line feed.
  std::string flags;
  // Each flag has a fixed position and '-' stands for off, so the field is three characters long
  // whatever is set; the decoder checks that length.
  flags += e.html_allowed ? 'h' : '-';
  flags += e.css_allowed ? 'c' : '-';
  flags += e.convert_to_utf8 ? 'u' : '-';
  // The same entry must give the same bytes each time, since leases are found by comparing this
  // whole text. The host has to stay on the fourth line, where the Lua patterns pick it out. Depth
  // 2 with HTML allowed begins "k1", "2", "h--", then the host.
  return concat_strings("k1\n", std::to_string(e.depth), "\n", flags, "\n", e.host, "\n",
                        e.charset, "\n", e.start, "\n", e.referer, "\n", e.url);
}

// Checks the whole text before touching *out, so a refused entry leaves the caller's record as it
// was. The "k1" line marks the layout; text that starts otherwise is refused.
bool decode_frontier_entry(std::string_view text, frontier_entry *out)
{
  if (text.size() > frontier_max_entry || !text.starts_with("k1\n"))
    return false;
  text.remove_prefix(3);
  std::string_view fields[7];
  // Six fields must each end in a line feed; what remains is the URL. Empty host, charset, start
  // and referer fields pass, as only the URL is required.
  for (int i = 0; i < 6; ++i) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos)
      return false;
    fields[i] = text.substr(0, nl);
    text.remove_prefix(nl + 1);
  }
  fields[6] = text;
  // A line feed in the remainder would mean an extra line, so it is refused instead of becoming
  // part of the URL.
  if (fields[6].empty() || fields[6].find('\n') != std::string_view::npos ||
      fields[1].size() != 3)
    return false;
  // The upper bound also keeps the cast to int below from overflowing.
  long long depth = 0;
  if (!parse_int(fields[0], &depth) || depth < 0 || depth > 1'000'000)
    return false;
  frontier_entry e;
  e.depth = static_cast<int>(depth);
  // Only the expected letter switches a flag on; any other character reads as off.
  e.html_allowed = fields[1][0] == 'h';
  e.css_allowed = fields[1][1] == 'c';
  e.convert_to_utf8 = fields[1][2] == 'u';
  e.host = fields[2];
  e.charset = fields[3];
  e.start = fields[4];
  e.referer = fields[5];
  e.url = fields[6];
  *out = std::move(e);
  return true;
}

// ---- The connection

// One Redis connection: the descriptor (plain or TLS, through the fd_*
// layer) and the reply parser.
struct frontier_store::connection {
  // The descriptor and the reader belong together: the reader may hold part of a reply already
  // taken from this descriptor. After a timed-out read the late reply would be taken for the
  // answer to the next command, so such a connection must be dropped, not used again.
  fd_handle fd;
  std::unique_ptr<redisReader, reader_deleter> reader{redisReaderCreate()};
  // The SHA-1 names of the scripts loaded on this connection.
  std::vector<std::string> loaded;

  // Sends one command (args) and reads its reply into *out.
  frontier_rc call(const std::vector<std::string_view> &args, reply_ptr *out, std::string *error);
};

frontier_rc frontier_store::connection::call(const std::vector<std::string_view> &args,
                                             reply_ptr *out, std::string *error)
{
  // Pointers and lengths go side by side, so arguments need no terminating zero and may hold line
  // feeds, as the encoded entries and the scripts do.
  std::vector<const char *> argv;
  std::vector<std::size_t> lengths;
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char *formatted = nullptr;
  const int len = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), argv.data(),
                                         lengths.data());
  if (len < 0 || !formatted) {
    *error = "out of memory formatting a command";
    return frontier_rc::protocol;
  }
  const std::unique_ptr<char, void (*)(char *)> command(formatted, redisFreeCommand);
  if (fd_write(fd.get(), formatted, len, reply_timeout) < 0) {
    *error = concat_strings("cannot write to Redis: ", fd_errstr(fd.get()));
    return frontier_rc::unreachable;
  }
  std::size_t fed = 0;
  char buf[16 * 1024];
  for (;;) {
    void *reply = nullptr;
    // Asks the parser first and reads from the socket only when no complete reply is there. A
    // reply split over several reads thus builds up in the reader, one pass of the loop for each
    // piece.
    if (redisReaderGetReply(reader.get(), &reply) != REDIS_OK) {
      *error = "Redis sent a reply this program cannot read";
      return frontier_rc::protocol;
    }
    if (reply) {
      out->reset(static_cast<redisReply *>(reply));
      // An error reply is a complete answer: the connection stays in step and can carry further
      // commands. The server's text goes into *error unchanged, because run_script looks for
      // NOSCRIPT at its start.
      if ((*out)->type == REDIS_REPLY_ERROR) {
        *error = reply_text(**out);
        return frontier_rc::refused;
      }
      return frontier_rc::ok;
    }
    const int got = fd_read(fd.get(), buf, sizeof buf, reply_timeout);
    if (got <= 0) {
      *error = got == 0 ? std::string("Redis closed the connection")
                        : concat_strings("cannot read from Redis: ", fd_errstr(fd.get()));
      return frontier_rc::unreachable;
    }
    fed += static_cast<std::size_t>(got);
    // Counts the bytes of this call and stops before feeding the excess, so a server cannot make
    // the reader grow without bound.
    if (fed > max_reply) {
      *error = "Redis sent a reply longer than any this program asks for";
      return frontier_rc::protocol;
    }
    if (redisReaderFeed(reader.get(), buf, static_cast<std::size_t>(got)) != REDIS_OK) {
      *error = "Redis sent a reply this program cannot read";
      return frontier_rc::protocol;
    }
  }
}

namespace {

// The scripts run inside Redis, each as one atomic step. Times are the
// server's (TIME), in milliseconds, so that the workers' clocks need not
// agree.
constexpr const char *now_ms_lua =
    "local t = redis.call('TIME') local now = tonumber(t[1]) * 1000 + "
    "math.floor(tonumber(t[2]) / 1000) ";

// KEYS: seen, queue, counts, hosts. ARGV: url, host, entry, url, host, ...
const std::string push_lua = R"(
local added = 0
for i = 1, #ARGV, 3 do
  if redis.call('SADD', KEYS[1], ARGV[i]) == 1 then
    redis.call('RPUSH', KEYS[2], ARGV[i + 2])
    redis.call('ZINCRBY', KEYS[4], 1, ARGV[i + 1])
    added = added + 1
  end
end
if added > 0 then redis.call('HINCRBY', KEYS[3], 'queued', added) end
return added
)";

// KEYS: queue, leases, hosts, counts, next, delay. ARGV: lease ms, reclaim
// batch, pause ms (negative: no turn taken). Returns {1, entry, reclaimed,
// ms to wait}, {0, reclaimed} (waiting) or {2, 0}.
const std::string lease_lua = std::string(now_ms_lua) + R"(
local function host_of(e) return string.match(e, '^k1\n[^\n]*\n[^\n]*\n([^\n]*)\n') end
local expired = redis.call('ZRANGEBYSCORE', KEYS[2], '-inf', now, 'LIMIT', 0, tonumber(ARGV[2]))
for i = #expired, 1, -1 do
  local e = expired[i]
  redis.call('ZREM', KEYS[2], e)
  redis.call('LPUSH', KEYS[1], e)
  local h = host_of(e)
  if h then redis.call('ZINCRBY', KEYS[3], 1, h) end
end
if #expired > 0 then redis.call('HINCRBY', KEYS[4], 'reclaimed', #expired) end
local e = redis.call('LPOP', KEYS[1])
if e then
  redis.call('ZADD', KEYS[2], now + tonumber(ARGV[1]), e)
  local h = host_of(e)
  if h and tonumber(redis.call('ZINCRBY', KEYS[3], -1, h)) <= 0 then
    redis.call('ZREM', KEYS[3], h)
  end
  -- The host's turn: the pause between two requests to it is the larger
  -- of the one asked and its stored Crawl-delay.
  local wait = 0
  local pause = tonumber(ARGV[3])
  if h and pause >= 0 then
    local d = tonumber(redis.call('HGET', KEYS[6], h) or '0')
    if d > pause then pause = d end
    if pause > 0 then
      local slot = tonumber(redis.call('HGET', KEYS[5], h) or '0')
      if slot < now then slot = now end
      redis.call('HSET', KEYS[5], h, slot + pause)
      wait = slot - now
    end
  end
  return {1, e, #expired, wait}
end
if redis.call('ZCARD', KEYS[2]) > 0 then return {0, #expired} end
return {2, 0}
)";

// KEYS: leases. ARGV: lease ms, token, token, ...
const std::string renew_lua = std::string(now_ms_lua) + R"(
local n = 0
for i = 2, #ARGV do
  n = n + redis.call('ZADD', KEYS[1], 'XX', 'CH', now + tonumber(ARGV[1]), ARGV[i])
end
return n
)";

// KEYS: leases, queue, counts, hosts. ARGV: token, "done" or "failed", bytes.
// An expired lease whose entry is back in the queue, untaken, is taken out
// of it: the result is in, nobody need fetch it again.
const std::string ack_lua = R"(
local owned = redis.call('ZREM', KEYS[1], ARGV[1])
if owned == 0 then
  owned = redis.call('LREM', KEYS[2], 1, ARGV[1])
  if owned > 0 then
    local h = string.match(ARGV[1], '^k1\n[^\n]*\n[^\n]*\n([^\n]*)\n')
    if h and tonumber(redis.call('ZINCRBY', KEYS[4], -1, h)) <= 0 then
      redis.call('ZREM', KEYS[4], h)
    end
  end
end
if owned > 0 then
  redis.call('HINCRBY', KEYS[3], ARGV[2], 1)
  redis.call('HINCRBY', KEYS[3], 'bytes', tonumber(ARGV[3]))
end
return owned
)";

// KEYS: leases, queue, hosts. ARGV: token.
const std::string release_lua = R"(
if redis.call('ZREM', KEYS[1], ARGV[1]) == 0 then return 0 end
redis.call('LPUSH', KEYS[2], ARGV[1])
local h = string.match(ARGV[1], '^k1\n[^\n]*\n[^\n]*\n([^\n]*)\n')
if h then redis.call('ZINCRBY', KEYS[3], 1, h) end
return 1
)";

// KEYS: settings. ARGV: settings. Returns {1} when stored, else {0, stored}.
const std::string settings_lua = R"(
if redis.call('SET', KEYS[1], ARGV[1], 'NX') then return {1} end
return {0, redis.call('GET', KEYS[1])}
)";

// These values index both the table in script_text and connection::loaded, so a new script needs
// its place in the enum and in the table at the same position, before script_count.
enum script_id { script_push, script_lease, script_renew, script_ack, script_release,
                 script_settings, script_count };

const std::string &script_text(int id)
{
  static const std::string *const texts[script_count] = {
      &push_lua, &lease_lua, &renew_lua, &ack_lua, &release_lua, &settings_lua};
  return *texts[id];
}

// The first line where the two settings texts differ, as the setting's name.
std::string first_difference(std::string_view ours, std::string_view theirs)
{
  // Walks both texts line by line. "a=1" and "b=2" against "a=1" and "b=3" gives "b"; equal texts
  // give an empty string, which adopt_settings passes on as agreement. When one text ends after an
  // equal line without a line feed, no single name can be given and the answer is "settings".
  for (;;) {
    const std::size_t a = ours.find('\n');
    const std::size_t b = theirs.find('\n');
    std::string_view line_a = ours.substr(0, a);
    std::string_view line_b = theirs.substr(0, b);
    if (line_a != line_b) {
      // When our text has run out, the name comes from the line that only the other side has.
      std::string_view line = line_a.empty() ? line_b : line_a;
      return std::string(line.substr(0, line.find('=')));
    }
    if (a == std::string_view::npos || b == std::string_view::npos)
      return a == b ? std::string() : "settings";
    ours.remove_prefix(a + 1);
    theirs.remove_prefix(b + 1);
  }
}

// Rounds to whole milliseconds, so 1.5 gives "1500". Negative input becomes "0", which is why
// lease writes its own "-1" for no pause.
std::string seconds_to_ms(double seconds)
{
  return std::to_string(static_cast<long long>(std::llround(std::max(0.0, seconds) * 1000)));
}

} // namespace

// ---- The store

frontier_store::frontier_store(frontier_address where, std::unique_ptr<connection> link)
    : where_(std::move(where)), link_(std::move(link))
{
}

// Defined here, where connection is a complete type, as the unique_ptr needs that to destroy it.
frontier_store::~frontier_store() = default;

namespace {

// A descriptor connected to host and port without a word in the log: each
// address in turn; -1 when none answered.
int connect_quietly(const std::string &host, int port)
{
  address_list_ptr al = lookup_host(host.c_str(), lh_silent);
  if (!al)
    return -1;
  int start = 0;
  int end = 0;
  address_list_get_bounds(*al, &start, &end);
  for (int i = start; i < end; ++i)
    if (const int fd = connect_to_ip(address_list_address_at(*al, i), port, nullptr); fd >= 0)
      return fd;
  return -1;
}

} // namespace

std::unique_ptr<frontier_store> frontier_store::open(const frontier_address &where,
                                                     std::string *error, bool quiet)
{
  connection_attempt c;
  if (quiet)
    c.fd = connect_quietly(where.host, where.port);
  else
    c = connect_to_host(where.host.c_str(), where.port);
  // The quiet path brings back only a descriptor, so the message is put together from host and
  // port when there is none from the connection attempt.
  if (c.fd < 0) {
    *error = c.error.empty() ? concat_strings("cannot connect to ", where.host, ":",
                                              std::to_string(where.port))
                             : c.error;
    return nullptr;
  }
  auto link = std::make_unique<connection>();
  link->fd.reset(c.fd);
  if (!link->reader) {
    *error = "out of memory";
    return nullptr;
  }
  // The handshake and the certificate check come before AUTH, so that the password is not sent
  // until the server has proved its name and the link is encrypted.
  if (where.tls) {
    if (!ssl_init()) {
      *error = "TLS could not be set up";
      return nullptr;
    }
    const tls_outcome hs = ssl_connect_kelm(link->fd.get(), where.host.c_str());
    if (!hs.ok) {
      *error = hs.error.empty() ? std::string("the TLS handshake failed") : hs.error;
      return nullptr;
    }
    const tls_outcome check = ssl_check_certificate(link->fd.get(), where.host.c_str());
    if (!check.ok) {
      *error = check.error.empty() ? std::string("the certificate was refused") : check.error;
      return nullptr;
    }
  }
  // Redis takes AUTH with the password alone or with user and password, so the user is added only
  // when given. Without a password no AUTH is sent.
  if (!where.password.empty()) {
    std::vector<std::string_view> args{"AUTH"};
    if (!where.user.empty())
      args.push_back(where.user);
    args.push_back(where.password);
    reply_ptr r;
    if (link->call(args, &r, error) != frontier_rc::ok)
      return nullptr;
  }
  return std::unique_ptr<frontier_store>(new frontier_store(where, std::move(link)));
}

// The crawl's name is part of each key, so several crawls can share one server: the queue of crawl
// "news" is "kelm:news:queue".
std::string frontier_store::key(std::string_view what) const
{
  return concat_strings("kelm:", where_.name, ":", what);
}

namespace {

// Runs script id with keys and args on link, loading it first where needed
// (also after a server restart, which forgets scripts).
frontier_rc run_script(frontier_store::connection &link, int id,
                       const std::vector<std::string> &keys, const std::vector<std::string> &args,
                       reply_ptr *out, std::string *error)
{
  // An empty name means that the script has not been loaded on this connection yet.
  if (link.loaded.size() < script_count)
    link.loaded.resize(script_count);
  // Two rounds are enough: if the server answers NOSCRIPT, the remembered name is cleared and the
  // second round loads the script again. The script did not run in that case, so repeating it does
  // nothing twice. A second NOSCRIPT ends as refused, with the server's text in *error.
  for (int round = 0; round < 2; ++round) {
    if (link.loaded[id].empty()) {
      reply_ptr sha;
      frontier_rc rc = link.call({"SCRIPT", "LOAD", script_text(id)}, &sha, error);
      if (rc != frontier_rc::ok)
        return rc;
      if (sha->type != REDIS_REPLY_STRING) {
        *error = "Redis gave no name for a script";
        return frontier_rc::protocol;
      }
      link.loaded[id] = reply_text(*sha);
    }
    const std::string nkeys = std::to_string(keys.size());
    // The views borrow nkeys, the loaded name, keys and args; all of them must stay unchanged
    // until the call returns.
    std::vector<std::string_view> argv{"EVALSHA", link.loaded[id], nkeys};
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    frontier_rc rc = link.call(argv, out, error);
    if (rc == frontier_rc::refused && error->starts_with("NOSCRIPT")) {
      link.loaded[id].clear();
      continue;
    }
    return rc;
  }
  return frontier_rc::refused;
}

} // namespace

// The first worker to arrive stores its settings, and SET with NX makes that a single step even
// when several start together. Later workers get the stored text back and compare it. With ok
// returned, an empty *difference means agreement; otherwise it names the first setting that
// differs.
frontier_rc frontier_store::adopt_settings(const std::string &settings, bool *created,
                                           std::string *difference)
{
  reply_ptr r;
  frontier_rc rc = run_script(*link_, script_settings, {key("settings")}, {settings}, &r, &error_);
  if (rc != frontier_rc::ok)
    return rc;
  if (r->type != REDIS_REPLY_ARRAY || r->elements < 1 ||
      r->element[0]->type != REDIS_REPLY_INTEGER) {
    error_ = "Redis answered the settings with something unexpected";
    return frontier_rc::protocol;
  }
  *created = r->element[0]->integer == 1;
  difference->clear();
  if (!*created) {
    if (r->elements < 2 || r->element[1]->type != REDIS_REPLY_STRING) {
      error_ = "Redis answered the settings with something unexpected";
      return frontier_rc::protocol;
    }
    *difference = first_difference(settings, reply_text(*r->element[1]));
  }
  return frontier_rc::ok;
}

// INCR counts a missing key as 0, so the first worker gets 1 and no two workers get the same
// number. The status reads the same key, so its "workers" tells how many numbers were given out,
// not how many are running.
frontier_rc frontier_store::new_worker_id(long long *id)
{
  reply_ptr r;
  const std::string k = key("workers");
  frontier_rc rc = link_->call({"INCR", k}, &r, &error_);
  if (rc != frontier_rc::ok)
    return rc;
  if (r->type != REDIS_REPLY_INTEGER) {
    error_ = "Redis answered INCR with something unexpected";
    return frontier_rc::protocol;
  }
  *id = r->integer;
  return frontier_rc::ok;
}

// The script queues an entry only if its URL was new to the seen set, so *added can be smaller
// than the number of entries and duplicates cost nothing. Each batch is atomic by itself: 1200
// entries go as 512, 512 and 176. If a later batch fails, the earlier ones stay queued and
// counted, and pushing the same list again adds only what is missing.
frontier_rc frontier_store::push(const std::vector<frontier_entry> &entries, long long *added)
{
  *added = 0;
  // The scripts know keys by position only, so this order must match the KEYS line above the
  // script; the same holds for the other calls.
  const std::vector<std::string> keys{key("seen"), key("queue"), key("counts"), key("hosts")};
  for (std::size_t from = 0; from < entries.size(); from += push_batch) {
    std::vector<std::string> args;
    for (std::size_t i = from; i < std::min(entries.size(), from + push_batch); ++i) {
      // Three arguments for each entry, in the order the script steps through them. The host is
      // given separately for the per-host count, but must equal the one inside the encoded text,
      // which lease uses to count down.
      args.push_back(entries[i].url);
      args.push_back(entries[i].host);
      args.push_back(encode_frontier_entry(entries[i]));
    }
    reply_ptr r;
    frontier_rc rc = run_script(*link_, script_push, keys, args, &r, &error_);
    if (rc != frontier_rc::ok)
      return rc;
    if (r->type != REDIS_REPLY_INTEGER) {
      error_ = "Redis answered a push with something unexpected";
      return frontier_rc::protocol;
    }
    *added += r->integer;
  }
  return frontier_rc::ok;
}

// Puts URLs into the seen set without queueing them, so a later push of the same URL is skipped.
frontier_rc frontier_store::mark_seen(const std::vector<std::string> &urls)
{
  // SADD without a member is an error in Redis, so an empty list is answered here.
  if (urls.empty())
    return frontier_rc::ok;
  const std::string k = key("seen");
  std::vector<std::string_view> argv{"SADD", k};
  argv.insert(argv.end(), urls.begin(), urls.end());
  reply_ptr r;
  return link_->call(argv, &r, &error_);
}

// First puts back expired leases, then takes the entry at the front of the queue and books its
// host's next slot. With a pause of 2 s, a lease at 10000 ms waits 0 and moves the slot to 12000;
// another for that host at 10500 gets a wait of 1.5 s and moves it to 14000. The caller has to sit
// out the wait itself, while its lease is already running.
frontier_rc frontier_store::lease(double lease_seconds, double pause_seconds, lease_result *out)
{
  reply_ptr r;
  // A pause of 0 still takes a turn if the host has a stored crawl delay; -1 skips the turn, so
  // neither the slot nor the delay is looked at.
  const std::string pause = pause_seconds < 0 ? std::string("-1") : seconds_to_ms(pause_seconds);
  frontier_rc rc = run_script(
      *link_, script_lease,
      {key("queue"), key("leases"), key("hosts"), key("counts"), key("next"), key("delay")},
      {seconds_to_ms(lease_seconds), std::to_string(reclaim_batch), pause}, &r, &error_);
  if (rc != frontier_rc::ok)
    return rc;
  const auto integer_at = [&](std::size_t i) {
    return i < r->elements && r->element[i]->type == REDIS_REPLY_INTEGER;
  };
  if (r->type != REDIS_REPLY_ARRAY || !integer_at(0)) {
    error_ = "Redis answered a lease with something unexpected";
    return frontier_rc::protocol;
  }
  const long long kind = r->element[0]->integer;
  if (kind == 1) {
    if (r->elements < 4 || r->element[1]->type != REDIS_REPLY_STRING || !integer_at(2) ||
        !integer_at(3)) {
      error_ = "Redis answered a lease with something unexpected";
      return frontier_rc::protocol;
    }
    // The token is kept even when the entry cannot be decoded: the entry is already leased, and
    // without its token the caller could not acknowledge it.
    out->token = reply_text(*r->element[1]);
    out->reclaimed = r->element[2]->integer;
    out->wait = static_cast<double>(std::max(0LL, r->element[3]->integer)) / 1000;
    out->kind = decode_frontier_entry(out->token, &out->entry) ? lease_kind::leased
                                                                : lease_kind::unreadable;
    return frontier_rc::ok;
  }
  // Waiting means that the queue is empty but leases are still out, whose pages may yet bring
  // links or whose entries may come back. Finished means that both are empty.
  out->kind = kind == 0 ? lease_kind::waiting : lease_kind::finished;
  out->reclaimed = integer_at(1) ? r->element[1]->integer : 0;
  return frontier_rc::ok;
}

// The script updates only leases that still exist (XX), so a token acknowledged or taken back in
// the meantime is not leased anew. The number renewed is not passed on: ok does not mean that each
// lease is still held.
frontier_rc frontier_store::renew(const std::vector<std::string> &tokens, double lease_seconds)
{
  if (tokens.empty())
    return frontier_rc::ok;
  std::vector<std::string> args{seconds_to_ms(lease_seconds)};
  args.insert(args.end(), tokens.begin(), tokens.end());
  reply_ptr r;
  return run_script(*link_, script_renew, {key("leases")}, args, &r, &error_);
}

// The token is the entry's text and names no worker. If a lease expired and another worker took
// the entry, the first result to arrive ends it and is counted; the later one gets *owned false
// and changes no counter. A failed entry is gone from the queue as well, and its URL stays in the
// seen set.
frontier_rc frontier_store::ack(const std::string &token, bool failed, long long bytes,
                                bool *owned)
{
  reply_ptr r;
  frontier_rc rc = run_script(*link_, script_ack,
                              {key("leases"), key("queue"), key("counts"), key("hosts")},
                              {token, failed ? "failed" : "done", std::to_string(bytes)}, &r,
                              &error_);
  if (rc != frontier_rc::ok)
    return rc;
  *owned = r->type == REDIS_REPLY_INTEGER && r->integer > 0;
  return frontier_rc::ok;
}

// The entry goes back to the front of the queue, so it is the next one leased. If the lease is no
// longer there, nothing changes and the answer is still ok. The host's booked slot is not given
// back.
frontier_rc frontier_store::release(const std::string &token)
{
  reply_ptr r;
  return run_script(*link_, script_release, {key("leases"), key("queue"), key("hosts")}, {token},
                    &r, &error_);
}

// Applies to the whole crawl: the lease script compares this value with the worker's own pause and
// takes the larger. The host must be spelled as in the entries, and a later call replaces the
// earlier value.
frontier_rc frontier_store::set_crawl_delay(const std::string &host, double seconds)
{
  reply_ptr r;
  const std::string k = key("delay");
  const std::string ms = seconds_to_ms(seconds);
  return link_->call({"HSET", k, host, ms}, &r, &error_);
}

frontier_rc frontier_store::counters(frontier_counters *out)
{
  // One atomic snapshot: the counts, the queue's and the leases' sizes and
  // the busiest hosts.
  static const std::string snapshot_lua = R"(
return {redis.call('HGETALL', KEYS[1]), redis.call('LLEN', KEYS[2]),
        redis.call('ZCARD', KEYS[3]),
        redis.call('ZREVRANGE', KEYS[4], 0, tonumber(ARGV[1]) - 1, 'WITHSCORES'),
        tonumber(redis.call('GET', KEYS[5]) or '0')}
)";
  reply_ptr r;
  const std::vector<std::string> keys{key("counts"), key("queue"), key("leases"), key("hosts"),
                                      key("workers")};
  // EVALSHA and its loading step are left out here: the status script is sent in full with EVAL.
  const std::string nkeys = std::to_string(keys.size());
  const std::string nhosts = std::to_string(frontier_status_hosts);
  std::vector<std::string_view> argv{"EVAL", snapshot_lua, nkeys};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.push_back(nhosts);
  frontier_rc rc = link_->call(argv, &r, &error_);
  if (rc != frontier_rc::ok)
    return rc;
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 5 ||
      r->element[0]->type != REDIS_REPLY_ARRAY || r->element[3]->type != REDIS_REPLY_ARRAY) {
    error_ = "Redis answered the status with something unexpected";
    return frontier_rc::protocol;
  }
  frontier_counters c;
  const redisReply &counts = *r->element[0];
  // HGETALL comes back as a flat list of name, value, name, value. Redis holds no field until it
  // is first counted, so a missing one keeps its initial value; unknown names are passed over.
  for (std::size_t i = 0; i + 1 < counts.elements; i += 2) {
    long long value = 0;
    if (!parse_int(reply_text(*counts.element[i + 1]), &value))
      continue;
    const std::string_view name = reply_text(*counts.element[i]);
    if (name == "queued")
      c.queued = value;
    else if (name == "done")
      c.done = value;
    else if (name == "failed")
      c.failed = value;
    else if (name == "bytes")
      c.bytes = value;
    else if (name == "reclaimed")
      c.reclaimed = value;
  }
  c.waiting = r->element[1]->integer;
  c.in_flight = r->element[2]->integer;
  c.workers = r->element[4]->integer;
  const redisReply &hosts = *r->element[3];
  // Again a flat list, host then score, with the highest score first; a score that is no whole
  // number after the cut is skipped.
  for (std::size_t i = 0; i + 1 < hosts.elements; i += 2) {
    long long value = 0;
    std::string_view score = reply_text(*hosts.element[i + 1]);
    // Scores come back as decimal texts ("3" or "3.0").
    score = score.substr(0, score.find('.'));
    if (parse_int(score, &value))
      c.busiest_hosts.emplace_back(std::string(reply_text(*hosts.element[i])), value);
  }
  *out = std::move(c);
  return frontier_rc::ok;
}

// Only the crawl's name and the hosts need json_quote, as the rest are integers. With no hosts
// queued the list is written as [].
std::string frontier_counters_json(const std::string &name, const frontier_counters &c)
{
  std::string hosts;
  for (const auto &[host, count] : c.busiest_hosts) {
    if (!hosts.empty())
      hosts += ",";
    hosts += concat_strings("{\"host\":", json_quote(host), ",\"queued\":",
                            std::to_string(count), "}");
  }
  return concat_strings(
      "{\"crawl\":", json_quote(name), ",\"queued\":", std::to_string(c.queued),
      ",\"waiting\":", std::to_string(c.waiting), ",\"in_flight\":", std::to_string(c.in_flight),
      ",\"done\":", std::to_string(c.done), ",\"failed\":", std::to_string(c.failed),
      ",\"bytes\":", std::to_string(c.bytes), ",\"reclaimed\":", std::to_string(c.reclaimed),
      ",\"workers\":", std::to_string(c.workers), ",\"busiest_hosts\":[", hosts, "]}");
}
