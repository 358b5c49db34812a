// The cookie jar shared by workers: cookies set on several threads at once
// are all kept, and each is sent on the requests that follow its setting.
#include "cookies.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "init.h"
#include "thread_hammer.h"

namespace {

// Within the bound on one domain's cookies.
constexpr int cookies_per_worker = 20;

struct cookies_threads : ::testing::Test {
  void SetUp() override
  {
    startup_options() = options{};
    // Silent: the log has its own owner; these hammer this module's state.
    startup_options().verbose = 0;
    startup_options().quiet = true;
    cookies_set_clock_for_testing(1700000000);
  }
  void TearDown() override
  {
    cookies_cleanup();
    cookies_set_clock_for_testing(std::nullopt);
    startup_options() = options{};
  }
};

TEST_F(cookies_threads, every_cookie_set_is_sent_on_later_requests)
{
  cookie_jar_ptr jar = cookie_jar_new();
  thread_hammer::run([&](int w) {
    for (int k = 0; k < cookies_per_worker; ++k) {
      const std::string name = "w" + std::to_string(w) + "k" + std::to_string(k);
      cookie_handle_set_cookie(*jar, "h.site.test", 80, "dir/page.html", (name + "=1").c_str());
      std::optional<std::string> header = cookie_header(*jar, "h.site.test", 80, "dir/x", false);
      ASSERT_TRUE(header);
      EXPECT_NE(header->find(name + "=1"), std::string::npos) << *header;
    }
  });
  EXPECT_EQ(cookie_jar_count(*jar), thread_hammer::workers * cookies_per_worker);
  std::set<std::string> names;
  for (const cookie &c : cookie_jar_contents(*jar))
    names.insert(c.name);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(thread_hammer::workers * cookies_per_worker));
}

TEST_F(cookies_threads, one_cookie_replaced_and_read_from_every_worker)
{
  cookie_jar_ptr jar = cookie_jar_new();
  thread_hammer::run([&](int w) {
    for (int k = 0; k < cookies_per_worker; ++k) {
      const std::string value = std::to_string(w * cookies_per_worker + k);
      cookie_handle_set_cookie(*jar, "h.site.test", 80, "", ("id=" + value).c_str());
      std::optional<std::string> header = cookie_header(*jar, "h.site.test", 80, "", false);
      ASSERT_TRUE(header);
      // One cookie of that name, whole, whoever set it last.
      EXPECT_EQ(header->rfind("id=", 0), 0u) << *header;
      EXPECT_EQ(header->find(';'), std::string::npos) << *header;
    }
  });
  EXPECT_EQ(cookie_jar_count(*jar), 1);
}

TEST_F(cookies_threads, the_runs_jar_is_made_once)
{
  std::atomic<cookie_jar *> seen[thread_hammer::workers];
  thread_hammer::run([&](int w) {
    load_cookies();
    seen[w] = kelm_cookie_jar.load();
    cookie_handle_set_cookie(*kelm_cookie_jar, "h.site.test", 80, "",
                             ("w" + std::to_string(w) + "=1").c_str());
  });
  for (auto &jar : seen)
    EXPECT_EQ(jar.load(), kelm_cookie_jar.load());
  EXPECT_EQ(cookie_jar_count(*kelm_cookie_jar), thread_hammer::workers);
}

} // namespace
