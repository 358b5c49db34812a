// The download registry shared by workers: registrations from several
// threads at once all land, check-and-set answers go to one caller only,
// and a text handed out stays readable while others change its entry.
#include "download-registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>

#include "../tools/net_test_support.h"

#include "init.h"
#include "mirror-registry.h"
#include "thread_hammer.h"

namespace {

constexpr int urls_per_worker = 100;

std::string url_of(int w, int k)
{
  return "http://h.test/w" + std::to_string(w) + "/" + std::to_string(k);
}

std::string file_of(int w, int k) { return "h.test/w" + std::to_string(w) + "/" + std::to_string(k); }

struct registry_threads : ::testing::Test {
  void SetUp() override
  {
    startup_options() = options{};
    // Silent: the log has its own owner; these hammer this module's state.
    startup_options().verbose = 0;
    startup_options().quiet = true;
    download_registry_cleanup();
  }
  void TearDown() override
  {
    download_registry_cleanup();
    startup_options() = options{};
  }
};

TEST_F(registry_threads, registrations_of_every_worker_are_kept)
{
  thread_hammer::run([](int w) {
    for (int k = 0; k < urls_per_worker; ++k) {
      register_download(url_of(w, k).c_str(), file_of(w, k).c_str());
      register_html(file_of(w, k).c_str());
      const char *file = registry_url_file(url_of(w, k).c_str());
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file, file_of(w, k));
      EXPECT_TRUE(registry_html_p(file_of(w, k).c_str()));
    }
  });
  EXPECT_EQ(registry_files().size(),
            static_cast<std::size_t>(thread_hammer::workers * urls_per_worker));
  EXPECT_EQ(registry_html_files().size(),
            static_cast<std::size_t>(thread_hammer::workers * urls_per_worker));
  for (int w = 0; w < thread_hammer::workers; ++w)
    for (int k = 0; k < urls_per_worker; ++k) {
      const char *u = registry_file_url(file_of(w, k).c_str());
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u, url_of(w, k));
    }
}

TEST_F(registry_threads, a_file_kind_is_recorded_by_one_worker)
{
  std::atomic<int> first[urls_per_worker] = {};
  thread_hammer::run([&](int w) {
    const downloaded_file_t kind = w % 2 ? dl_plain : dl_extension_added;
    for (int k = 0; k < urls_per_worker; ++k)
      if (downloaded_file(kind, file_of(0, k).c_str()) == dl_none)
        first[k].fetch_add(1);
  });
  for (int k = 0; k < urls_per_worker; ++k)
    EXPECT_EQ(first[k].load(), 1) << k;
}

// Workers competing for one file name: the entry changes under the
// readers, whose texts stay whole.
TEST_F(registry_threads, texts_handed_out_survive_changes_by_others)
{
  const std::string shared_file = "h.test/index.html";
  register_download("http://h.test/first", shared_file.c_str());
  thread_hammer::run([&](int w) {
    for (int k = 0; k < urls_per_worker; ++k) {
      if (w % 2 == 0) {
        register_download(url_of(w, k).c_str(), shared_file.c_str());
        if (k % 10 == 0)
          register_delete_file(shared_file.c_str());
      } else if (const char *u = registry_file_url(shared_file.c_str())) {
        const std::string text = u; // read while others replace it
        EXPECT_EQ(text.rfind("http://h.test/", 0), 0u) << text;
      }
    }
  });
}

// The earlier run's registry is read once, whichever worker asks first,
// and every worker gets the same entry.
TEST_F(registry_threads, earlier_entries_are_read_once_for_all)
{
  net_test::temp_dir dir;
  const std::string page = dir.file("h.test/a.html");
  ASSERT_EQ(mkdir(dir.file("h.test").c_str(), 0700), 0);
  net_test::write_file(page, "<html></html>");
  struct stat st {};
  ASSERT_EQ(stat(page.c_str(), &st), 0);
  net_test::write_file(dir.file(mirror_registry_name),
                       "h.test/a.html\thttp://h.test/a.html\tplain\tconverted\t13\t" +
                           std::to_string(st.st_size) + "\t" + std::to_string(st.st_mtime) + "\n");
  startup_options().convertlinks = true;
  startup_options().dirprefix = dir.file("");
  mirror_registry_cleanup();
  const earlier_copy *seen[thread_hammer::workers] = {};
  thread_hammer::run([&](int w) { seen[w] = earlier_copy_of(page.c_str()); });
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0]->url, "http://h.test/a.html");
  for (const earlier_copy *e : seen)
    EXPECT_EQ(e, seen[0]);
  mirror_registry_cleanup();
}

} // namespace
