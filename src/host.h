// Host names to addresses: the system resolver behind a time-out, ordering
// by address family, a per-run cache shared by all connections, and the
// "Resolving" messages. Also numeric-address validation and printing, and
// the domains/excludedomains check of the crawler.
// Owner: the DNS cache; shared by every worker, thread-safe: one lock
// guards the cache and the walk state of its lists, never held across a
// resolver call. A lookup of a name another worker is resolving waits for
// that answer (one "Resolving" per name, as in a run of one at a time).
//   address_list_ptr al = lookup_host("example.com", 0);
//   if (al) { int start, end; address_list_get_bounds(*al, &start, &end); ... }
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One address, in network byte order.
struct ip_address {
  int family = 0; // AF_INET or AF_INET6
  union {
    in_addr d4;
    in6_addr d6;
    unsigned char bytes[16];
  } data{};
  int scope = 0; // IPv6 scope identifier, 0 for IPv4
};

// The addresses of one host. Shared: the cache holds one reference and each
// caller of lookup_host another, so `faulty` and `connected` persist across
// the connections of a run. The list is freed with its last reference.
struct address_list {
  int count = 0; // at least 1
  std::vector<ip_address> addresses;
  int faulty = 0;       // first address not yet known to have failed
  bool connected = false; // a connection to one of them succeeded once
};
using address_list_ptr = std::shared_ptr<address_list>;

enum lookup_host_flags {
  lh_silent = 1,  // no progress or failure text
  lh_bind = 2,    // passive lookup of a local address; the cache is not used
  lh_refresh = 4, // drop the cached entry and resolve again
};

// Resolves host; returns a list holding one reference for the caller, or
// null (after printing "failed: ..." unless lh_silent) when the name did not
// resolve, the resolver timed out (dnstimeout) or gave no IPv4/IPv6 address.
[[nodiscard]] address_list_ptr lookup_host(const char *host, int flags);

// Start (= faulty) and end (= count) of the addresses still worth trying.
void address_list_get_bounds(const address_list &al, int *start, int *end);
// The address at index, which must lie in 0 .. count - 1 (aborts
// otherwise; a walk started at faulty may find it moved on by another
// connection's). Borrowed from the list.
const ip_address &address_list_address_at(const address_list &al, int index);
// Marks the address at index faulty: when index is faulty, faulty moves on
// and wraps to 0 after the last address; another index is one another
// connection's walk already passed, and nothing changes. Aborts on an index
// outside the list.
void address_list_set_faulty(address_list &al, int index);
void address_list_set_connected(address_list &al);
[[nodiscard]] bool address_list_connected_p(const address_list &al);
// Same family and address (and scope for IPv6). Aborts on another family.
[[nodiscard]] bool address_list_contains(const address_list &al, const ip_address &ip);
// Gives back the caller's reference (al becomes null), with the debug trace;
// letting the pointer go out of scope does the same without the trace.
void address_list_release(address_list_ptr &al);

// The numeric text of ip, or "<error: ...>"; a per-thread static buffer,
// valid until the thread's next call.
const char *print_address(const ip_address &ip);

// Validate a text range [start, end) as a dotted-quad IPv4 address or an
// IPv6 address (RFC 4291 text form, no zone identifier).
[[nodiscard]] bool is_valid_ipv4_address(const char *start, const char *end);
[[nodiscard]] bool is_valid_ipv6_address(const char *start, const char *end);
// Either of the two on the whole text.
[[nodiscard]] bool is_valid_ip_address(std::string_view text);

// Whether some non-empty entry is a plain suffix of text, ASCII case-blind
// (no label boundary: "ost.a" matches "host.a").
[[nodiscard]] bool sufmatch(const std::vector<std::string> &list, std::string_view text);

// Drops host's cache entry, if any (the next lookup resolves again).
void forget_host_lookup(const char *host);
// Drops the whole cache (at exit, and between tests).
void host_cleanup();
