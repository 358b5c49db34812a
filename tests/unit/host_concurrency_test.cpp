// The DNS cache shared by workers: lookups of one name on several threads
// at once share one resolution and its list; lookups of different names
// each get their own; the lists' walk state and the printed addresses stay
// whole. Names come from the resolver shim, in a child process.
#include "host.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../tools/net_test_support.h"
#include "init.h"
#include "thread_hammer.h"

namespace {

struct host_threads : ::testing::Test {
  void SetUp() override
  {
    startup_options() = options{};
    // Silent: the log has its own owner; these hammer this module's state.
    startup_options().verbose = 0;
    startup_options().quiet = true;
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

std::string name_of(int w) { return "w" + std::to_string(w) + ".invalid"; }

TEST_F(host_threads, shim_child_one_resolution_per_name)
{
  NET_TEST_CHILD_ONLY();
  // The slow answer keeps the first lookup in flight while the others come.
  std::string lines = "slow.invalid 200 127.0.0.1 ::1\n";
  for (int w = 0; w < thread_hammer::workers; ++w)
    lines += name_of(w) + " 0 10.0.0." + std::to_string(w + 1) + "\n";
  net_test::write_file(net_test::hosts_file(), lines);

  address_list_ptr shared[thread_hammer::workers];
  address_list_ptr own[thread_hammer::workers];
  thread_hammer::run([&](int w) {
    shared[w] = lookup_host(w % 2 ? "SLOW.invalid" : "slow.invalid", 0);
    own[w] = lookup_host(name_of(w).c_str(), 0);
  });
  for (int w = 0; w < thread_hammer::workers; ++w) {
    ASSERT_TRUE(shared[w]) << w;
    EXPECT_EQ(shared[w].get(), shared[0].get()) << "worker " << w << " resolved again";
    ASSERT_TRUE(own[w]) << w;
    ASSERT_EQ(own[w]->count, 1);
    EXPECT_EQ(print_address(own[w]->addresses[0]), "10.0.0." + std::to_string(w + 1));
  }
  EXPECT_EQ(shared[0]->count, 2);
}

TEST_F(host_threads, shim_child_failed_name_is_resolved_by_each)
{
  NET_TEST_CHILD_ONLY();
  net_test::write_file(net_test::hosts_file(), "");
  thread_hammer::run([](int) { EXPECT_FALSE(lookup_host("gone.invalid", 0)); });
  // Nothing cached: a later answer is taken.
  net_test::write_file(net_test::hosts_file(), "gone.invalid 0 10.9.9.9\n");
  EXPECT_TRUE(lookup_host("gone.invalid", 0));
}

TEST(host_resolver_threads, concurrent_lookups_in_child_processes)
{
  if (net_test::in_child())
    GTEST_SKIP() << "parent only";
  net_test::expect_children_pass({"host_threads.shim_child_one_resolution_per_name",
                                  "host_threads.shim_child_failed_name_is_resolved_by_each"},
                                 KELM_GAI_SHIM);
}

// Every worker walks one list, marking addresses faulty and connected.
TEST_F(host_threads, shared_walk_state_stays_in_bounds)
{
  address_list al;
  for (int i = 0; i < 3; ++i) {
    ip_address ip = net_test::loopback(AF_INET);
    ip.data.bytes[3] = static_cast<unsigned char>(i + 1);
    al.addresses.push_back(ip);
  }
  al.count = 3;
  thread_hammer::run([&](int w) {
    for (int k = 0; k < 1000; ++k) {
      int start = -1;
      int end = -1;
      address_list_get_bounds(al, &start, &end);
      ASSERT_GE(start, 0);
      ASSERT_LT(start, 3);
      EXPECT_EQ(end, 3);
      const std::string text = print_address(address_list_address_at(al, start));
      EXPECT_EQ(text, "127.0.0." + std::to_string(start + 1));
      address_list_set_faulty(al, start);
      if (w == 0 && k == 500)
        address_list_set_connected(al);
    }
  });
  EXPECT_TRUE(address_list_connected_p(al));
}

} // namespace
