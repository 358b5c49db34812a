#include "host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "hash.h"
#include "init.h"
#include "iri.h"
#include "kelm.h"
#include "log.h"
#include "ptimer.h"
#include "utils.h"

// Works on the range [start, end), which needs no terminating NUL. A dot is accepted just after a
// digit, so "", ".1" and "1..2" fail, and the final test rejects short forms such as "10.1".
bool is_valid_ipv4_address(const char *start, const char *end)
{
  int octets = 0;
  int value = 0;
  bool in_group = false;
  for (const char *p = start; p < end; ++p) {
    if (ascii::is_digit(*p)) {
      value = value * 10 + (*p - '0');
      // Testing after each digit keeps value at 2559 or less, so a long run of digits cannot
      // overflow the int.
      if (value > 255)
        return false;
      if (!in_group) {
        if (++octets > 4)
          return false;
        in_group = true;
      }
    } else if (*p == '.' && in_group) {
      if (octets == 4)
        return false; // trailing dot
      in_group = false;
      value = 0;
    } else {
      return false;
    }
  }
  return octets == 4 && in_group;
}

bool is_valid_ipv6_address(const char *start, const char *end)
{
  constexpr int addr_size = 16;
  constexpr int group_size = 2;
  constexpr int ipv4_size = 4;

  const char *p = start;
  if (p == end)
    return false;
  // A leading ":" is only the first half of "::".
  if (*p == ':') {
    // Skips just the first colon. The loop then reads the second one, finds no digits before it
    // and records the "::".
    ++p;
    if (p == end || *p != ':')
      return false;
  }

  const char *group_start = p;
  bool saw_double_colon = false;
  bool saw_xdigit = false;
  unsigned value = 0;
  int used = 0; // address bytes filled so far

  while (p < end) {
    char c = *p++;
    int hv = ascii::hex_value(c);
    if (hv >= 0) {
      value = (value << 4) | static_cast<unsigned>(hv);
      // value was at most 0xffff before the shift, so it cannot exceed 0xfffff here and the shift
      // loses no bits.
      if (value > 0xffff)
        return false;
      saw_xdigit = true;
      continue;
    }
    if (c == ':') {
      group_start = p;
      // No digits since the last colon means "::". A second one is refused, since the length of
      // each gap would then be ambiguous.
      if (!saw_xdigit) {
        if (saw_double_colon)
          return false;
        saw_double_colon = true;
        continue;
      }
      if (p == end)
        return false; // trailing single ":"
      if (used > addr_size - group_size)
        return false;
      used += group_size;
      saw_xdigit = false;
      value = 0;
      continue;
    }
    // The digits just read as hex were the first decimal octet, so the tail is parsed again from
    // group_start. It must run to the end of the text, which is why the loop can stop; clearing
    // saw_xdigit keeps that octet from being counted as a group below.
    if (c == '.' && used <= addr_size - ipv4_size && is_valid_ipv4_address(group_start, end)) {
      used += ipv4_size;
      saw_xdigit = false;
      break;
    }
    return false;
  }

  // The last group has no colon after it, so it is counted here.
  if (saw_xdigit) {
    if (used > addr_size - group_size)
      return false;
    used += group_size;
  }
  if (saw_double_colon)
    return used < addr_size; // "::" stands for at least one zero group
  return used == addr_size;
}

bool is_valid_ip_address(std::string_view text)
{
  const char *b = text.data();
  const char *e = b + text.size();
  return is_valid_ipv4_address(b, e) || is_valid_ipv6_address(b, e);
}

// Ignores ASCII case. Entries that are empty or longer than text are skipped, which also keeps the
// size subtraction below from wrapping.
bool sufmatch(const std::vector<std::string> &list, std::string_view text)
{
  for (const std::string &entry : list) {
    if (entry.empty() || entry.size() > text.size())
      continue;
    if (ascii::equal_nocase(entry, text.substr(text.size() - entry.size())))
      return true;
  }
  return false;
}

const char *print_address(const ip_address &ip)
{
  static thread_local char buf[64];
  if (inet_ntop(ip.family, &ip.data, buf, sizeof buf) == nullptr)
    std::snprintf(buf, sizeof buf, "<error: %s>", std::strerror(errno));
  return buf;
}

namespace {
// Guards `faulty` and `connected` of every list: the lists are shared by
// the connections of all workers. count and addresses never change once a
// list is made.
std::mutex walk_lock;
} // namespace

void address_list_get_bounds(const address_list &al, int *start, int *end)
{
  std::lock_guard held(walk_lock);
  *start = al.faulty;
  *end = al.count;
}

const ip_address &address_list_address_at(const address_list &al, int index)
{
  // Any index of the list: another connection's walk may have moved
  // `faulty` past the one this walk is at.
  if (index < 0 || index >= al.count)
    internal_error("address index outside the list");
  return al.addresses[static_cast<std::size_t>(index)];
}

void address_list_set_faulty(address_list &al, int index)
{
  if (index < 0 || index >= al.count)
    internal_error("marking an address outside the list faulty");
  std::lock_guard held(walk_lock);
  // Another connection's walk found it faulty first: that walk moved on.
  if (index != al.faulty)
    return;
  if (++al.faulty >= al.count)
    al.faulty = 0; // all failed: the next attempt starts over
}

void address_list_set_connected(address_list &al)
{
  std::lock_guard held(walk_lock);
  al.connected = true;
}

bool address_list_connected_p(const address_list &al)
{
  std::lock_guard held(walk_lock);
  return al.connected;
}

// Searches the whole list, including addresses already marked faulty. IPv6 addresses must agree in
// scope too, as the same link-local address can exist on several interfaces.
bool address_list_contains(const address_list &al, const ip_address &ip)
{
  switch (ip.family) {
  case AF_INET:
    return std::any_of(al.addresses.begin(), al.addresses.end(), [&](const ip_address &a) {
      return a.family == AF_INET && std::memcmp(&a.data.d4, &ip.data.d4, sizeof(in_addr)) == 0;
    });
  case AF_INET6:
    return std::any_of(al.addresses.begin(), al.addresses.end(), [&](const ip_address &a) {
      return a.family == AF_INET6 && a.scope == ip.scope &&
             std::memcmp(&a.data.d6, &ip.data.d6, sizeof(in6_addr)) == 0;
    });
  default:
    internal_error("address of an unknown family");
  }
}

// Gives up the caller's reference and leaves al null. The count and address are read first because
// the reset may destroy the list.
void address_list_release(address_list_ptr &al)
{
  if (!al)
    return;
  long remaining = al.use_count() - 1;
  auto addr = reinterpret_cast<unsigned long>(al.get());
  DEBUGP(("Releasing 0x%0*lx (new refcount %ld).\n", 16, addr, remaining));
  if (remaining <= 0)
    DEBUGP(("Deleting unused 0x%0*lx.\n", 16, addr));
  al.reset();
}

namespace {

struct addrinfo_deleter {
  void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};
using addrinfo_ptr = std::unique_ptr<addrinfo, addrinfo_deleter>;

// One asynchronous request; the resolver's thread uses every field until
// the request completes, so a request that outlives its time-out is kept.
struct pending_lookup {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
};

// Requests given up after a time-out but still running in the resolver's
// thread. Completed ones are freed at the next time-out; running ones are
// deliberately leaked at exit, since the thread may still write into them.
class abandoned_lookups {
public:
  abandoned_lookups() = default;
  abandoned_lookups(const abandoned_lookups &) = delete;
  abandoned_lookups &operator=(const abandoned_lookups &) = delete;
  ~abandoned_lookups()
  {
    reap();
    // Releasing leaves null pointers in the vector, whose own destructor then has nothing to
    // delete.
    for (auto &p : list_)
      (void)p.release();
  }

  void add(std::unique_ptr<pending_lookup> p)
  {
    std::lock_guard held(lock_);
    list_.push_back(std::move(p));
    reap();
  }

private:
  void reap()
  {
    // The resolver is done with a request once its state is no longer EAI_INPROGRESS; its answer,
    // if there is one, is freed along with it.
    std::erase_if(list_, [](std::unique_ptr<pending_lookup> &p) {
      if (gai_error(&p->cb) == EAI_INPROGRESS)
        return false;
      if (p->cb.ar_result != nullptr)
        freeaddrinfo(p->cb.ar_result);
      return true;
    });
  }

  std::mutex lock_; // several workers' lookups may time out at once
  std::vector<std::unique_ptr<pending_lookup>> list_;
};

abandoned_lookups abandoned;

// getaddrinfo with a time limit (0: none). Returns the resolver's code; a
// time-out is EAI_SYSTEM with *sys_errno ETIMEDOUT.
int resolve(const char *name, const addrinfo &hints, double timeout, addrinfo_ptr &out,
            int *sys_errno)
{
  if (timeout <= 0) {
    addrinfo *res = nullptr;
    errno = 0;
    int err = getaddrinfo(name, nullptr, &hints, &res);
    *sys_errno = errno;
    out.reset(res);
    return err;
  }

  auto req = std::make_unique<pending_lookup>();
  req->name = name;
  req->hints = hints;
  req->cb.ar_name = req->name.c_str();
  req->cb.ar_request = &req->hints;
  gaicb *list[1] = {&req->cb};
  int err = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (err != 0) {
    *sys_errno = errno;
    return err;
  }

  ptimer timer;
  while ((err = gai_error(&req->cb)) == EAI_INPROGRESS) {
    double left = timeout - timer.measure();
    if (left <= 0 || interrupt_requested_p())
      break;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(left);
    ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
    // Returns on completion, time-out or a signal; the loop re-reads the state.
    (void)gai_suspend(list, 1, &ts);
  }
  if (err == EAI_INPROGRESS) {
    if (gai_cancel(&req->cb) != EAI_CANCELED)
      abandoned.add(std::move(req));
    *sys_errno = ETIMEDOUT;
    errno = ETIMEDOUT;
    return EAI_SYSTEM;
  }
  out.reset(req->cb.ar_result);
  req->cb.ar_result = nullptr;
  // The worker thread's errno is not ours to read; EIO stands in for it.
  *sys_errno = err == EAI_SYSTEM ? EIO : 0;
  return err;
}

// Lower-cased host name -> its addresses, for the whole run; case-blind so
// that a lookup never depends on the spelling it was given.
using host_name_map = hash_map<std::string, address_list_ptr>;

// A resolution of a cached name under way: lookups of the same name wait
// for it rather than ask the resolver again.
struct resolution {
  std::condition_variable finished_cv;
  bool finished = false;
};

// Owner of the DNS cache: the map and the resolutions in flight, behind
// one lock that is never held across a resolver call.
struct host_cache_state {
  std::mutex lock;
  host_name_map host_name_addresses_map{0, key_case::blind};
  hash_map<std::string, std::shared_ptr<resolution>> in_flight{0, key_case::blind};
};

host_cache_state &host_cache()
{
  static host_cache_state cache;
  return cache;
}

// Drops key's entry; the caller holds the cache's lock.
void cache_drop_locked(host_cache_state &cache, const char *key)
{
  address_list_ptr *cached = cache.host_name_addresses_map.get(key);
  if (cached == nullptr)
    return;
  address_list_ptr al = std::move(*cached);
  cache.host_name_addresses_map.remove(key);
  address_list_release(al);
}

void cache_drop(const char *key)
{
  host_cache_state &cache = host_cache();
  std::lock_guard held(cache.lock);
  cache_drop_locked(cache, key);
}

// The cached list of key, waiting for a resolution of it in flight, or
// null after registering the caller's own resolution (which the caller
// ends with cache_finish). refresh: the cached entry is stale; a
// resolution finished while waiting is fresh enough.
address_list_ptr cache_find_or_claim(const std::string &key, const char *host, bool refresh)
{
  host_cache_state &cache = host_cache();
  std::unique_lock held(cache.lock);
  for (;;) {
    std::shared_ptr<resolution> *running = cache.in_flight.get(key);
    if (running == nullptr) {
      if (refresh) {
        cache_drop_locked(cache, key.c_str());
      } else if (address_list_ptr *cached = cache.host_name_addresses_map.get(key)) {
        DEBUGP(("Found %s in host_name_addresses_map (%p)\n", host,
                static_cast<void *>(cached->get())));
        return *cached;
      }
      cache.in_flight.put(key, std::make_shared<resolution>());
      return nullptr;
    }
    std::shared_ptr<resolution> r = *running;
    r->finished_cv.wait(held, [&r] { return r->finished; });
    refresh = false;
  }
}

void cache_store(const std::string &key, const char *host, const address_list_ptr &al);

// Ends the caller's resolution of key: stores al (when not null) and wakes
// the lookups waiting for it. A failure is not cached: they resolve again.
void cache_finish(const std::string &key, const char *host, const address_list_ptr &al)
{
  host_cache_state &cache = host_cache();
  std::lock_guard held(cache.lock);
  if (al)
    cache_store(key, host, al);
  if (std::shared_ptr<resolution> *running = cache.in_flight.get(key)) {
    (*running)->finished = true;
    (*running)->finished_cv.notify_all();
    cache.in_flight.remove(key);
  }
}

// Ends a claimed resolution on every way out of lookup_host.
class resolution_claim {
public:
  resolution_claim(const std::string &key, const char *host) : key_(key), host_(host) {}
  resolution_claim(const resolution_claim &) = delete;
  resolution_claim &operator=(const resolution_claim &) = delete;
  ~resolution_claim() { cache_finish(key_, host_, result_); }
  void succeeded(const address_list_ptr &al) { result_ = al; }

private:
  const std::string &key_;
  const char *host_;
  address_list_ptr result_;
};

// Shown host name: the Unicode form beside the ASCII one with iri on.
std::string shown_host_name(const char *host)
{
  if (opt.iri) {
    std::optional<std::string> decoded = idn_decode(host);
    if (decoded && *decoded != host)
      return *decoded + " (" + host + ")";
  }
  return escnonprint(host);
}

// How many addresses the "Resolving" line lists without showalldnsentries.
constexpr int shown_addresses_default = 3;

// The IPv4 and IPv6 addresses of a resolver answer, the preferred family
// first; null when there are none.
address_list_ptr addresses_of(const addrinfo *res)
{
  // Other families and entries with too short a sockaddr are skipped. Returning null for an empty
  // result means a list from here has at least one address.
  auto al = std::make_shared<address_list>();
  for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    ip_address ip;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      ip.family = AF_INET;
      std::memcpy(&ip.data.d4, &reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr,
                  sizeof(in_addr));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
      ip.family = AF_INET6;
      std::memcpy(&ip.data.d6, &sin6->sin6_addr, sizeof(in6_addr));
      ip.scope = static_cast<int>(sin6->sin6_scope_id);
    } else {
      continue;
    }
    al->addresses.push_back(ip);
  }
  if (al->addresses.empty())
    return nullptr;
  al->count = static_cast<int>(al->addresses.size());

  if (al->count > 1 && opt.preferfamily != prefer_none) {
    const int preferred = opt.preferfamily == prefer_ipv4 ? AF_INET : AF_INET6;
    // The stable sort keeps the resolver's order within each family: v6a, v4a, v6b, v4b becomes
    // v4a, v4b, v6a, v6b when IPv4 is preferred.
    std::stable_sort(al->addresses.begin(), al->addresses.end(),
                     [preferred](const ip_address &a, const ip_address &b) {
                       return a.family == preferred && b.family != preferred;
                     });
  }
  return al;
}

// The end of the "Resolving" line: the first addresses, or all of them.
void log_addresses(const address_list &al)
{
  // With five addresses and the default limit this prints three, then ", ...".
  const int shown = opt.showalldnsentries ? al.count : std::min(al.count, shown_addresses_default);
  for (int i = 0; i < shown; ++i) {
    if (i > 0)
      logputs(log_detail, ", ");
    logputs(log_detail, print_address(al.addresses[static_cast<std::size_t>(i)]));
  }
  if (shown < al.count)
    logputs(log_detail, ", ...");
  logputs(log_detail, "\n");
}

// Stores al under key; the caller holds the cache's lock.
void cache_store(const std::string &key, const char *host, const address_list_ptr &al)
{
  if (opt.debug) {
    debug_logprintf("Caching %s =>", host);
    for (const ip_address &ip : al->addresses)
      debug_logprintf(" %s", print_address(ip));
    debug_logprintf("\n");
  }
  host_cache().host_name_addresses_map.put(key, al);
}

} // namespace

address_list_ptr lookup_host(const char *host, int flags)
{
  const std::string_view name(host);
  const bool numeric = is_valid_ip_address(name);
  const bool silent = (flags & lh_silent) != 0;
  const bool use_cache = opt.dnscache && (flags & lh_bind) == 0 && !numeric;
  const std::string key = use_cache ? xstrdup_lower(name) : std::string();

  std::optional<resolution_claim> claim;
  if (use_cache) {
    if (address_list_ptr cached = cache_find_or_claim(key, host, (flags & lh_refresh) != 0))
      return cached;
    claim.emplace(key, host);
  }

  if (!silent && !numeric)
    logprintf(log_detail, _("Resolving %s... "), shown_host_name(host).c_str());

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = opt.inet4only ? AF_INET : opt.inet6only ? AF_INET6 : AF_UNSPEC;
  if (flags & lh_bind)
    hints.ai_flags |= AI_PASSIVE;
  double timeout = opt.dnstimeout;
  if (numeric) {
    hints.ai_flags |= AI_NUMERICHOST;
    timeout = 0;
  }

  addrinfo_ptr res;
  int sys_errno = 0;
  int err = resolve(host, hints, timeout, res, &sys_errno);
  if (err != 0 || !res) {
    if (!silent) {
      const char *why = err == EAI_SYSTEM ? std::strerror(sys_errno) : gai_strerror(err);
      logprintf(log_detail, _("failed: %s.\n"), why);
    }
    return nullptr;
  }

  address_list_ptr al = addresses_of(res.get());
  if (!al) {
    logputs(log_detail, _("failed: No IPv4/IPv6 addresses for host.\n"));
    return nullptr;
  }
  if (!silent && !numeric)
    log_addresses(*al);
  if (claim)
    claim->succeeded(al);
  return al;
}

// Needs no lower-casing since the map ignores case; a name that is not cached is left alone.
void forget_host_lookup(const char *host)
{
  cache_drop(host);
}

void host_cleanup()
{
  host_cache_state &state = host_cache();
  std::lock_guard held(state.lock);
  host_name_map &cache = state.host_name_addresses_map;
  std::vector<address_list_ptr> lists;
  lists.reserve(static_cast<std::size_t>(cache.count()));
  for (auto &entry : cache)
    lists.push_back(std::move(entry.value));
  cache.clear();
  for (address_list_ptr &al : lists)
    address_list_release(al);
}
