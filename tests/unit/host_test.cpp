#include "host.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "../tools/net_test_support.h"
#include "accept.h"
#include "init.h"
#include "kelm.h"
#include "url.h"

namespace {

using net_test::log_capture;

class host : public ::testing::Test {
protected:
  void SetUp() override
  {
    startup_options() = options{};
    startup_options().verbose = 1;
    startup_options().dnscache = true;
    startup_options().preferfamily = prefer_none;
    host_cleanup();
  }
  void TearDown() override
  {
    host_cleanup();
    startup_options() = options{};
  }
};

// One text with the verdict expected from each family's validator. Both flags false means the text
// is no address at all, since the combined check is expected to equal ipv4 || ipv6.
struct validity_case {
  const char *text;
  bool ipv4;
  bool ipv6;
};

// The IPv6 limits follow from 16 bytes. Six groups fill 12 bytes and leave room for an IPv4 tail
// of 4, while seven groups fill 14 and do not. "::" has to stand for at least one group, so
// "1::2:3:4:5:6:7:8", with eight written out, is refused. A group is judged by value rather than
// digit count: 0000ffff fits in 16 bits, 12345 does not.
const validity_case validity_cases[] = {
  {"1.2.3.4", true, false},
  {"255.255.255.255", true, false},
  {"001.002.003.004", true, false}, // leading zeros are allowed
  {"0000000255.1.1.1", true, false},
  {"1.2.3", false, false},
  {"1.2.3.4.", false, false},
  {"1.2.3.4.5", false, false},
  {"1.2.3.256", false, false},
  {"1..2.3", false, false},
  {".1.2.3", false, false},
  {"1.2.3.4 ", false, false},
  {"", false, false},
  {"::", false, true},
  {"1::", false, true},
  {"::1", false, true},
  {"::ffff:1.2.3.4", false, true},
  {"1:2:3:4:5:6:1.2.3.4", false, true},
  {"1:2:3:4:5:6:7:8", false, true},
  {"ABCD:ef01::", false, true},
  {"0000ffff::", false, true}, // many digits, value within 16 bits
  {":1", false, false},
  {"1:", false, false},
  {"1::2::3", false, false},
  {"1:2:3:4:5:6:7:8:9", false, false},
  {"1::2:3:4:5:6:7:8", false, false},
  {"1:2:3:4:5:6:7::8", false, false},
  {"12345::", false, false},
  {"1:2:3:4:5:6:7:1.2.3.4", false, false}, // IPv4 tail past 12 bytes
  {"::1.2.3", false, false},
  {"g::", false, false},
  {"fe80::1%eth0", false, false}, // no zone identifiers
  {":::", false, false},
};

TEST_F(host, address_validation)
{
  for (const auto &c : validity_cases) {
    // The family validators take a range whose end is one past the last character;
    // is_valid_ip_address takes the whole terminated string.
    const char *e = c.text + std::strlen(c.text);
    EXPECT_EQ(is_valid_ipv4_address(c.text, e), c.ipv4) << c.text;
    EXPECT_EQ(is_valid_ipv6_address(c.text, e), c.ipv6) << c.text;
    EXPECT_EQ(is_valid_ip_address(c.text), c.ipv4 || c.ipv6) << c.text;
  }
}

TEST_F(host, validation_respects_range_end)
{
  const char text[] = "1.2.3.4:80";
  EXPECT_TRUE(is_valid_ipv4_address(text, text + 7));
  EXPECT_FALSE(is_valid_ipv4_address(text, text + 10));
  const char v6[] = "::1]:80";
  EXPECT_TRUE(is_valid_ipv6_address(v6, v6 + 3));
  // An empty range is no address.
  EXPECT_FALSE(is_valid_ipv6_address(v6, v6));
}

struct suffix_case {
  std::vector<std::string> list;
  const char *text;
  bool match;
};

// An entry matches when the text ends with it, ignoring case, and one matching entry is enough. It
// is a plain comparison of characters, so "ost.a" matches "host.a"; an entry longer than the text
// cannot match.
TEST_F(host, sufmatch_plain_suffix)
{
  const suffix_case cases[] = {
    {{"com"}, "telecom", true}, // no label boundary
    {{"ost.a"}, "host.a", true},
    {{"EXAMPLE.org"}, "www.example.ORG", true},
    {{"example.org"}, "example.net", false},
    {{""}, "anything", false}, // empty entries never match
    {{"", "net"}, "example.net", true},
    {{"longer.example.com"}, "example.com", false},
    {{}, "example.com", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sufmatch(c.list, c.text), c.match) << c.text;
}

TEST_F(host, accept_domain_rules)
{
  struct domain_case {
    std::vector<std::string> domains;
    std::vector<std::string> exclude;
    const char *host;
    bool accepted;
  };
  const domain_case cases[] = {
    {{}, {}, "a.example.com", true},
    {{"example.com"}, {}, "a.example.com", true},
    {{"example.com"}, {}, "a.example.net", false},
    {{}, {"example.com"}, "a.example.com", false},
    {{"example.com"}, {"bad.example.com"}, "x.bad.example.com", false},
    {{"example.com"}, {"bad.example.com"}, "good.example.com", true},
  };
  for (const auto &c : cases) {
    startup_options().domains = c.domains;
    startup_options().excludedomains = c.exclude;
    url u;
    u.host = c.host;
    EXPECT_EQ(accept_domain(&u), c.accepted) << c.host;
  }
}

TEST_F(host, print_address_forms)
{
  EXPECT_STREQ(print_address(net_test::loopback(AF_INET)), "127.0.0.1");
  EXPECT_STREQ(print_address(net_test::loopback(AF_INET6)), "::1");
  ip_address bad;
  bad.family = 12345;
  // rfind with position 0 can match at the start only, which makes it a prefix test; the rest of
  // the error text is left open.
  EXPECT_EQ(std::string(print_address(bad)).rfind("<error: ", 0), 0u);
}

// Builds n IPv4 addresses whose first byte is 10 and whose last byte is the index plus one, so a
// test can tell which entry it got. The last byte limits n to 255.
address_list make_list(int n)
{
  address_list al;
  for (int i = 0; i < n; ++i) {
    ip_address ip;
    ip.family = AF_INET;
    ip.data.bytes[0] = 10;
    ip.data.bytes[3] = static_cast<unsigned char>(i + 1);
    al.addresses.push_back(ip);
  }
  // count is kept apart from the vector's size and has to be set to agree with it.
  al.count = n;
  return al;
}

// Marking the current start as faulty moves the start on by one: 0, 1, 2. The next step would
// reach the end, 3, so the start returns to 0 and the addresses can be tried again.
TEST_F(host, faulty_walk_wraps_after_last)
{
  address_list al = make_list(3);
  int start = -1;
  int end = -1;
  address_list_get_bounds(al, &start, &end);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 3);
  address_list_set_faulty(al, 0);
  address_list_set_faulty(al, 1);
  address_list_get_bounds(al, &start, &end);
  EXPECT_EQ(start, 2);
  // Index 2 was built with last byte 3, so indexes count from the list's beginning and not from
  // the moved start.
  EXPECT_EQ(address_list_address_at(al, 2).data.bytes[3], 3);
  address_list_set_faulty(al, 2);
  address_list_get_bounds(al, &start, &end);
  EXPECT_EQ(start, 0) << "after every address failed the walk starts over";
  EXPECT_FALSE(address_list_connected_p(al));
  address_list_set_connected(al);
  EXPECT_TRUE(address_list_connected_p(al));
}

TEST_F(host, faulty_walk_rejects_indexes_outside_the_list)
{
  address_list al = make_list(2);
  EXPECT_DEATH(address_list_set_faulty(al, 2), "");
  EXPECT_DEATH(address_list_set_faulty(al, -1), "");
  EXPECT_DEATH((void)address_list_address_at(al, 2), "");
  EXPECT_DEATH((void)address_list_address_at(al, -1), "");
}

// Two connections walk one shared list: the one that finds address 0
// faulty second leaves the walk where the first moved it, and may still
// read the address it is at.
TEST_F(host, faulty_walk_keeps_the_lead_of_another_walk)
{
  address_list al = make_list(3);
  address_list_set_faulty(al, 0);
  address_list_set_faulty(al, 0);
  int start = -1;
  int end = -1;
  address_list_get_bounds(al, &start, &end);
  EXPECT_EQ(start, 1);
  EXPECT_EQ(address_list_address_at(al, 0).data.bytes[3], 1);
  address_list_set_faulty(al, 1);
  address_list_set_faulty(al, 2);
  address_list_set_faulty(al, 1);
  address_list_get_bounds(al, &start, &end);
  EXPECT_EQ(start, 0);
}

TEST_F(host, contains_compares_family_address_and_scope)
{
  address_list al;
  ip_address v4 = net_test::loopback(AF_INET);
  ip_address v6 = net_test::loopback(AF_INET6);
  v6.scope = 2;
  al.addresses = {v4, v6};
  al.count = 2;
  EXPECT_TRUE(address_list_contains(al, v4));
  EXPECT_TRUE(address_list_contains(al, v6));
  ip_address other_scope = v6;
  other_scope.scope = 3;
  EXPECT_FALSE(address_list_contains(al, other_scope));
  ip_address other = v4;
  other.data.bytes[3] = 2;
  EXPECT_FALSE(address_list_contains(al, other));
  // The same bytes in the other family are another address.
  ip_address v4_as_v6;
  v4_as_v6.family = AF_INET6;
  // Copies the four IPv4 bytes unchanged, so that the family is what has to tell the two addresses
  // apart.
  v4_as_v6.data.d4 = v4.data.d4;
  EXPECT_FALSE(address_list_contains(al, v4_as_v6));
  ip_address unknown;
  unknown.family = 12345;
  // An unknown family ends the process instead of counting as "not in the list".
  EXPECT_DEATH((void)address_list_contains(al, unknown), "");
}

TEST_F(host, numeric_host_is_quiet_and_never_cached)
{
  log_capture log;
  startup_options().dnstimeout = 5;
  for (const char *name : {"127.0.0.1", "::1"}) {
    address_list_ptr a = lookup_host(name, 0);
    address_list_ptr b = lookup_host(name, 0);
    ASSERT_TRUE(a) << name;
    ASSERT_TRUE(b) << name;
    EXPECT_NE(a.get(), b.get()) << name << " must not come from the cache";
    EXPECT_EQ(a->count, 1);
    EXPECT_STREQ(print_address(a->addresses[0]), name);
    EXPECT_EQ(a.use_count(), 1);
  }
  EXPECT_EQ(log.text(), "");
}

TEST_F(host, numeric_host_of_other_family_fails)
{
  log_capture log;
  startup_options().inet6only = true;
  EXPECT_FALSE(lookup_host("127.0.0.1", lh_silent));
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(lookup_host("127.0.0.1", 0));
  EXPECT_EQ(log.text().rfind("failed: ", 0), 0u) << log.text();
}

TEST_F(host, localhost_is_cached_case_blind_and_refreshable)
{
  log_capture log;
  address_list_ptr first = lookup_host("localhost", 0);
  ASSERT_TRUE(first);
  std::string text = log.text();
  EXPECT_EQ(text.rfind("Resolving localhost... ", 0), 0u) << text;
  EXPECT_NE(text.find(print_address(first->addresses[0])), std::string::npos) << text;
  EXPECT_EQ(first.use_count(), 2) << "the cache holds one reference";

  log.clear();
  address_list_ptr again = lookup_host("LocalHost", 0);
  EXPECT_EQ(again.get(), first.get());
  EXPECT_EQ(log.text(), "") << "a cached answer prints nothing";

  address_list_ptr fresh = lookup_host("localhost", lh_refresh);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.get(), first.get());
  EXPECT_EQ(first.use_count(), 2) << "the cache gave its reference back";
  address_list_release(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(lookup_host("localhost", 0).get(), fresh.get());

  forget_host_lookup("LOCALHOST");
  EXPECT_EQ(fresh.use_count(), 1);

  // With iri on, an ASCII name decodes to itself: shown once.
  startup_options().iri = true;
  log.clear();
  EXPECT_TRUE(lookup_host("localhost", 0));
  EXPECT_EQ(log.text().rfind("Resolving localhost... ", 0), 0u) << log.text();
}

TEST_F(host, cache_off_and_bind_lookups_bypass_the_cache)
{
  address_list_ptr bound = lookup_host("localhost", lh_bind | lh_silent);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound.use_count(), 1);
  startup_options().dnscache = false;
  address_list_ptr a = lookup_host("localhost", lh_silent);
  address_list_ptr b = lookup_host("localhost", lh_silent);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a.get(), b.get());
}

TEST_F(host, release_traces_references)
{
  log_capture log;
  startup_options().debug = true;
  address_list_ptr a = lookup_host("localhost", lh_silent);
  ASSERT_TRUE(a);
  log.clear();
  address_list_release(a);
  std::string text = log.text();
  EXPECT_NE(text.find("(new refcount 1)"), std::string::npos) << text;
  EXPECT_EQ(text.find("Deleting unused"), std::string::npos) << text;
  log.clear();
  host_cleanup();
  text = log.text();
  EXPECT_NE(text.find("(new refcount 0)"), std::string::npos) << text;
  EXPECT_NE(text.find("Deleting unused 0x"), std::string::npos) << text;
}

// ---- crafted resolver answers (run in a child with the shim) ----

void crafted(const std::string &lines) { net_test::write_file(net_test::hosts_file(), lines); }

TEST_F(host, shim_child_entries_shown_and_preferred_family)
{
  NET_TEST_CHILD_ONLY();
  crafted("four.invalid 0 10.0.0.1 fd00::2 10.0.0.3 fd00::4\n");
  struct show_case {
    int prefer;
    bool show_all;
    const char *line;
    std::vector<std::string> order;
  };
  const show_case cases[] = {
    {prefer_none, false, "10.0.0.1, fd00::2, 10.0.0.3, ...\n",
     {"10.0.0.1", "fd00::2", "10.0.0.3", "fd00::4"}},
    {prefer_none, true, "10.0.0.1, fd00::2, 10.0.0.3, fd00::4\n",
     {"10.0.0.1", "fd00::2", "10.0.0.3", "fd00::4"}},
    {prefer_ipv6, true, "fd00::2, fd00::4, 10.0.0.1, 10.0.0.3\n",
     {"fd00::2", "fd00::4", "10.0.0.1", "10.0.0.3"}},
    {prefer_ipv4, false, "10.0.0.1, 10.0.0.3, fd00::2, ...\n",
     {"10.0.0.1", "10.0.0.3", "fd00::2", "fd00::4"}},
  };
  for (const auto &c : cases) {
    host_cleanup();
    log_capture log;
    startup_options().preferfamily = c.prefer;
    startup_options().showalldnsentries = c.show_all;
    address_list_ptr al = lookup_host("four.invalid", 0);
    ASSERT_TRUE(al);
    EXPECT_EQ(log.text(), std::string("Resolving four.invalid... ") + c.line);
    ASSERT_EQ(al->count, 4);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(print_address(al->addresses[static_cast<std::size_t>(i)]), c.order[i]);
  }
}

TEST_F(host, shim_child_failures)
{
  NET_TEST_CHILD_ONLY();
  crafted("unix-only.invalid 0 -\n"
          "slow.invalid 60000 10.0.0.1\n"
          "mixed.invalid 0 - 10.0.0.9 - fd00::9\n");
  struct failure_case {
    const char *name;
    int flags;
    double dnstimeout;
    const char *log;
  };
  const failure_case cases[] = {
    {"unix-only.invalid", 0, 0, "Resolving unix-only.invalid... failed: No IPv4/IPv6 addresses for host.\n"},
    // Printed even when silent.
    {"unix-only.invalid", lh_silent, 0, "failed: No IPv4/IPv6 addresses for host.\n"},
    {"slow.invalid", 0, 0.2, "Resolving slow.invalid... failed: Connection timed out.\n"},
    {"slow.invalid", lh_silent, 0.2, ""},
    {"nowhere.invalid", 0, 0, "Resolving nowhere.invalid... failed: Name or service not known.\n"},
    {"nowhere.invalid", 0, 3, "Resolving nowhere.invalid... failed: Name or service not known.\n"},
  };
  for (const auto &c : cases) {
    log_capture log;
    startup_options().dnstimeout = c.dnstimeout;
    EXPECT_FALSE(lookup_host(c.name, c.flags)) << c.name;
    EXPECT_EQ(log.text(), c.log) << c.name;
  }
  // Other families are skipped silently; the rest is kept in order.
  startup_options().dnstimeout = 3;
  address_list_ptr al = lookup_host("mixed.invalid", lh_silent);
  ASSERT_TRUE(al);
  ASSERT_EQ(al->count, 2);
  EXPECT_STREQ(print_address(al->addresses[0]), "10.0.0.9");
  EXPECT_STREQ(print_address(al->addresses[1]), "fd00::9");
}

TEST_F(host, shim_child_family_restriction)
{
  NET_TEST_CHILD_ONLY();
  crafted("both.invalid 0 fd00::1 10.0.0.1\n");
  startup_options().dnstimeout = 3; // through the asynchronous resolver
  startup_options().inet4only = true;
  address_list_ptr v4 = lookup_host("both.invalid", lh_silent);
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->count, 1);
  EXPECT_EQ(v4->addresses[0].family, AF_INET);
  host_cleanup();
  startup_options().inet4only = false;
  startup_options().inet6only = true;
  address_list_ptr v6 = lookup_host("both.invalid", lh_silent);
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->count, 1);
  EXPECT_EQ(v6->addresses[0].family, AF_INET6);
}

TEST_F(host, shim_child_cache_debug_trace)
{
  NET_TEST_CHILD_ONLY();
  crafted("traced.invalid 0 10.0.0.1 fd00::1\n");
  log_capture log;
  startup_options().debug = true;
  address_list_ptr al = lookup_host("Traced.invalid", lh_silent);
  ASSERT_TRUE(al);
  EXPECT_NE(log.text().find("Caching Traced.invalid => 10.0.0.1 fd00::1\n"), std::string::npos)
      << log.text();
  log.clear();
  address_list_ptr again = lookup_host("traced.INVALID", lh_silent);
  EXPECT_EQ(again.get(), al.get());
  EXPECT_NE(log.text().find("Found traced.INVALID in host_name_addresses_map"), std::string::npos)
      << log.text();
}

TEST_F(host, shim_child_idn_name_shown_decoded)
{
  NET_TEST_CHILD_ONLY();
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  crafted("xn--bcher-kva.invalid 0 10.0.0.1\n");
  startup_options().iri = true;
  log_capture log;
  EXPECT_TRUE(lookup_host("xn--bcher-kva.invalid", 0));
  EXPECT_EQ(log.text(), "Resolving b\xc3\xbc" "cher.invalid (xn--bcher-kva.invalid)... 10.0.0.1\n");
  setlocale(LC_ALL, "C");
}

TEST(host_resolver, crafted_answers_in_child_processes)
{
  // Keeps a child from starting children of its own.
  if (net_test::in_child())
    GTEST_SKIP() << "parent only";
  // The names are plain strings that must equal suite.test exactly; a new shim_child test has to
  // be added here to be run in a child.
  net_test::expect_children_pass({"host.shim_child_entries_shown_and_preferred_family",
                                  "host.shim_child_failures", "host.shim_child_family_restriction",
                                  "host.shim_child_cache_debug_trace",
                                  "host.shim_child_idn_name_shown_decoded"},
                                 KELM_GAI_SHIM);
}

} // namespace
