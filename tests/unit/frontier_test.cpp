// The shared frontier against a real redis-server of the test's own, on a
// loopback port: addresses, entries, settings, the add-if-unseen push,
// leases and their reclaim, acks, host turns and the counters.
#include "frontier.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../tools/net_test_support.h"

namespace {

TEST(frontier_address_parse, table)
{
  struct row {
    const char *text;
    bool ok;
    bool tls = false;
    const char *user = "", *password = "", *host = "";
    int port = 0;
    const char *name = "";
  };
  const row rows[] = {
      {"redis://127.0.0.1:7000/site", true, false, "", "", "127.0.0.1", 7000, "site"},
      {"rediss://u:p%40ss@redis.example:6380/a-b_c.d", true, true, "u", "p@ss", "redis.example",
       6380, "a-b_c.d"},
      {"redis://:secret@[::1]:7001/x", true, false, "", "secret", "::1", 7001, "x"},
      {"redis://localhost/x", true, false, "", "", "localhost", 6379, "x"},
      {"http://h:1/x", false},
      {"redis://h:1", false},
      {"redis://h:1/", false},
      {"redis://h:1/a b", false},
      {"redis://h:0/x", false},
      {"redis://h:99999/x", false},
      {"redis://:1/x", false},
      {"redis://[::1/x", false},
  };
  for (const row &r : rows) {
    std::string error;
    const std::optional<frontier_address> a = parse_frontier_address(r.text, &error);
    ASSERT_EQ(a.has_value(), r.ok) << r.text << ": " << error;
    if (!r.ok) {
      EXPECT_FALSE(error.empty()) << r.text;
      continue;
    }
    EXPECT_EQ(a->tls, r.tls) << r.text;
    EXPECT_EQ(a->user, r.user) << r.text;
    EXPECT_EQ(a->password, r.password) << r.text;
    EXPECT_EQ(a->host, r.host) << r.text;
    EXPECT_EQ(a->port, r.port) << r.text;
    EXPECT_EQ(a->name, r.name) << r.text;
  }
}

TEST(frontier_entry_codec, round_trip_and_refusals)
{
  frontier_entry e;
  e.url = "http://h:1/a?b=c";
  e.host = "h:1";
  e.start = "http://h:1/";
  e.referer = "http://h:1/index.html";
  e.charset = "ISO-8859-1";
  e.depth = 3;
  e.html_allowed = false;
  e.css_allowed = true;
  e.convert_to_utf8 = true;
  frontier_entry back;
  ASSERT_TRUE(decode_frontier_entry(encode_frontier_entry(e), &back));
  EXPECT_EQ(back.url, e.url);
  EXPECT_EQ(back.host, e.host);
  EXPECT_EQ(back.start, e.start);
  EXPECT_EQ(back.referer, e.referer);
  EXPECT_EQ(back.charset, e.charset);
  EXPECT_EQ(back.depth, 3);
  EXPECT_FALSE(back.html_allowed);
  EXPECT_TRUE(back.css_allowed);
  EXPECT_TRUE(back.convert_to_utf8);
  for (const char *bad : {"", "k1\n", "k2\n0\nh--\nh\n\n\n\nu", "k1\nx\nh--\nh\n\n\n\nu",
                          "k1\n-1\nh--\nh\n\n\n\nu", "k1\n0\nh-\nh\n\n\n\nu",
                          "k1\n0\nh--\nh\n\n\n\n", "k1\n0\nh--\nh\n\n\n\nu\nv"})
    EXPECT_FALSE(decode_frontier_entry(bad, &back)) << bad;
  EXPECT_FALSE(decode_frontier_entry(std::string(frontier_max_entry + 1, 'x'), &back));
}

// A redis-server of the test's own, without persistence, on a loopback
// port; stopped at the end.
class redis_fixture : public ::testing::Test {
protected:
  void SetUp() override
  {
    port_ = net_test::closed_port(AF_INET);
    const std::string port = std::to_string(port_);
    pid_ = fork();
    if (pid_ == 0) {
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", "no", "--dir", dir_.path().c_str(),
             static_cast<char *>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    where_ = *parse_frontier_address("redis://127.0.0.1:" + port + "/t", &error_);
    // The server needs a moment to listen: retry refused connects (bounded).
    for (int i = 0; i < 400 && !store_; ++i) {
      store_ = frontier_store::open(where_, &error_);
      if (!store_)
        usleep(25000);
    }
    ASSERT_TRUE(store_) << error_;
  }
  void TearDown() override
  {
    store_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }

  static frontier_entry entry(const std::string &path, int depth = 1)
  {
    frontier_entry e;
    e.url = "http://h:1/" + path;
    e.host = "h:1";
    e.start = "http://h:1/";
    e.depth = depth;
    return e;
  }

  net_test::temp_dir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  frontier_address where_;
  std::string error_;
  std::unique_ptr<frontier_store> store_;
};

TEST_F(redis_fixture, settings_stored_once_and_first_difference_named)
{
  bool created = false;
  std::string difference;
  ASSERT_EQ(store_->adopt_settings("reclevel=5\nspanhosts=0\nrobots=1\n", &created, &difference),
            frontier_rc::ok);
  EXPECT_TRUE(created);
  ASSERT_EQ(store_->adopt_settings("reclevel=5\nspanhosts=0\nrobots=1\n", &created, &difference),
            frontier_rc::ok);
  EXPECT_FALSE(created);
  EXPECT_EQ(difference, "");
  ASSERT_EQ(store_->adopt_settings("reclevel=5\nspanhosts=1\nrobots=0\n", &created, &difference),
            frontier_rc::ok);
  EXPECT_EQ(difference, "spanhosts");
}

TEST_F(redis_fixture, worker_ids_are_distinct)
{
  long long a = 0, b = 0;
  ASSERT_EQ(store_->new_worker_id(&a), frontier_rc::ok);
  ASSERT_EQ(store_->new_worker_id(&b), frontier_rc::ok);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
}

// Two workers pushing the same links queue each once; leases hand each
// entry out once; the crawl ends when everything is acknowledged.
TEST_F(redis_fixture, push_is_add_if_unseen_and_leases_end_the_crawl)
{
  std::unique_ptr<frontier_store> other = frontier_store::open(where_, &error_);
  ASSERT_TRUE(other) << error_;
  long long added = 0;
  ASSERT_EQ(store_->push({entry("a"), entry("b")}, &added), frontier_rc::ok);
  EXPECT_EQ(added, 2);
  ASSERT_EQ(other->push({entry("b"), entry("c"), entry("a")}, &added), frontier_rc::ok);
  EXPECT_EQ(added, 1);

  std::vector<std::string> got;
  std::vector<std::string> tokens;
  lease_result l;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ((i % 2 ? *other : *store_).lease(300, -1, &l), frontier_rc::ok);
    ASSERT_EQ(l.kind, lease_kind::leased);
    got.push_back(l.entry.url);
    tokens.push_back(l.token);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"http://h:1/a", "http://h:1/b", "http://h:1/c"}));
  ASSERT_EQ(store_->lease(300, -1, &l), frontier_rc::ok);
  EXPECT_EQ(l.kind, lease_kind::waiting);

  frontier_counters c;
  ASSERT_EQ(store_->counters(&c), frontier_rc::ok);
  EXPECT_EQ(c.queued, 3);
  EXPECT_EQ(c.in_flight, 3);
  EXPECT_EQ(c.waiting, 0);

  bool owned = false;
  ASSERT_EQ(store_->ack(tokens[0], false, 100, &owned), frontier_rc::ok);
  EXPECT_TRUE(owned);
  ASSERT_EQ(store_->ack(tokens[1], true, 0, &owned), frontier_rc::ok);
  ASSERT_EQ(store_->lease(300, -1, &l), frontier_rc::ok);
  EXPECT_EQ(l.kind, lease_kind::waiting);
  ASSERT_EQ(other->ack(tokens[2], false, 20, &owned), frontier_rc::ok);
  ASSERT_EQ(store_->lease(300, -1, &l), frontier_rc::ok);
  EXPECT_EQ(l.kind, lease_kind::finished);

  ASSERT_EQ(store_->counters(&c), frontier_rc::ok);
  EXPECT_EQ(c.done, 2);
  EXPECT_EQ(c.failed, 1);
  EXPECT_EQ(c.bytes, 120);
  EXPECT_EQ(c.in_flight, 0);
}

// A lease that runs out (here at once) goes back to the head of the queue
// for the next worker; the late ack of its first holder is not counted
// twice, and a renewed lease is not taken.
TEST_F(redis_fixture, expired_lease_is_reclaimed_and_renewed_one_kept)
{
  long long added = 0;
  ASSERT_EQ(store_->push({entry("a"), entry("b")}, &added), frontier_rc::ok);
  lease_result first;
  ASSERT_EQ(store_->lease(0, -1, &first), frontier_rc::ok);
  ASSERT_EQ(first.entry.url, "http://h:1/a");

  std::unique_ptr<frontier_store> other = frontier_store::open(where_, &error_);
  ASSERT_TRUE(other) << error_;
  lease_result again;
  ASSERT_EQ(other->lease(300, -1, &again), frontier_rc::ok);
  EXPECT_EQ(again.reclaimed, 1);
  EXPECT_EQ(again.entry.url, "http://h:1/a");

  bool owned = true;
  ASSERT_EQ(store_->ack(first.token, false, 1, &owned), frontier_rc::ok);
  EXPECT_TRUE(owned); // the same entry: the lease is the entry's
  ASSERT_EQ(other->ack(again.token, false, 1, &owned), frontier_rc::ok);
  EXPECT_FALSE(owned);

  lease_result b;
  ASSERT_EQ(store_->lease(0, -1, &b), frontier_rc::ok);
  ASSERT_EQ(store_->renew({b.token}, 300), frontier_rc::ok);
  lease_result none;
  ASSERT_EQ(other->lease(300, -1, &none), frontier_rc::ok);
  EXPECT_EQ(none.kind, lease_kind::waiting);
  EXPECT_EQ(none.reclaimed, 0);

  frontier_counters c;
  ASSERT_EQ(store_->counters(&c), frontier_rc::ok);
  EXPECT_EQ(c.done, 1);
  EXPECT_EQ(c.reclaimed, 1);
}

// A result recorded after the lease ran out, while the entry waits in the
// queue again, takes it out of the queue: nobody fetches it a second time.
TEST_F(redis_fixture, late_ack_takes_the_requeued_entry_back)
{
  long long added = 0;
  ASSERT_EQ(store_->push({entry("a"), entry("b")}, &added), frontier_rc::ok);
  lease_result a, b;
  ASSERT_EQ(store_->lease(300, -1, &a), frontier_rc::ok);
  ASSERT_EQ(store_->lease(300, -1, &b), frontier_rc::ok);
  // Both leases run out; the next lease call puts both back and takes "a".
  ASSERT_EQ(store_->renew({a.token, b.token}, 0), frontier_rc::ok);
  lease_result again;
  ASSERT_EQ(store_->lease(300, -1, &again), frontier_rc::ok);
  EXPECT_EQ(again.reclaimed, 2);
  EXPECT_EQ(again.entry.url, "http://h:1/a");
  // b's late result ends it: it leaves the queue instead of being fetched
  // a second time.
  bool owned = false;
  ASSERT_EQ(store_->ack(b.token, false, 0, &owned), frontier_rc::ok);
  EXPECT_TRUE(owned);
  lease_result none;
  ASSERT_EQ(store_->lease(300, -1, &none), frontier_rc::ok);
  EXPECT_EQ(none.kind, lease_kind::waiting);
  ASSERT_EQ(store_->ack(again.token, false, 0, &owned), frontier_rc::ok);
  ASSERT_EQ(store_->lease(300, -1, &none), frontier_rc::ok);
  EXPECT_EQ(none.kind, lease_kind::finished);
  frontier_counters c;
  ASSERT_EQ(store_->counters(&c), frontier_rc::ok);
  EXPECT_EQ(c.done, 2);
  EXPECT_TRUE(c.busiest_hosts.empty());
}

// A lease given back unfinished is the next one handed out, at once.
TEST_F(redis_fixture, released_lease_is_next_in_line)
{
  long long added = 0;
  ASSERT_EQ(store_->push({entry("a"), entry("b")}, &added), frontier_rc::ok);
  lease_result a;
  ASSERT_EQ(store_->lease(300, -1, &a), frontier_rc::ok);
  ASSERT_EQ(store_->release(a.token), frontier_rc::ok);
  frontier_counters c;
  ASSERT_EQ(store_->counters(&c), frontier_rc::ok);
  EXPECT_EQ(c.in_flight, 0);
  EXPECT_EQ(c.waiting, 2);
  ASSERT_EQ(c.busiest_hosts.size(), 1u);
  EXPECT_EQ(c.busiest_hosts[0].second, 2);
  lease_result again;
  ASSERT_EQ(store_->lease(300, -1, &again), frontier_rc::ok);
  EXPECT_EQ(again.entry.url, "http://h:1/a");
  EXPECT_EQ(again.reclaimed, 0);
}

// Something else in the queue is handed out as unreadable, to be recorded
// and dropped, never parsed.
TEST_F(redis_fixture, foreign_entry_is_unreadable)
{
  const std::string push = "redis-cli -p " + std::to_string(port_) +
                           " RPUSH kelm:t:queue 'not an entry' >/dev/null";
  ASSERT_EQ(std::system(push.c_str()), 0);
  lease_result l;
  ASSERT_EQ(store_->lease(300, -1, &l), frontier_rc::ok);
  EXPECT_EQ(l.kind, lease_kind::unreadable);
  EXPECT_EQ(l.token, "not an entry");
  bool owned = false;
  ASSERT_EQ(store_->ack(l.token, true, 0, &owned), frontier_rc::ok);
  EXPECT_TRUE(owned);
  ASSERT_EQ(store_->lease(300, -1, &l), frontier_rc::ok);
  EXPECT_EQ(l.kind, lease_kind::finished);
}

// A lease takes its host's turn: two requests to one host are spaced by
// the larger of the asked pause and the stored Crawl-delay; other hosts
// are not held back, and no pause asked means no turn taken.
TEST_F(redis_fixture, leases_take_turns_spaced_by_the_larger_pause)
{
  frontier_entry g = entry("g");
  g.url = "http://g:1/g";
  g.host = "g:1";
  long long added = 0;
  ASSERT_EQ(store_->push({entry("a"), entry("b"), g, entry("c"), entry("d")}, &added),
            frontier_rc::ok);
  ASSERT_EQ(store_->set_crawl_delay("h:1", 100), frontier_rc::ok);
  lease_result l;
  ASSERT_EQ(store_->lease(300, 1, &l), frontier_rc::ok);
  EXPECT_EQ(l.entry.url, "http://h:1/a");
  EXPECT_EQ(l.wait, 0);
  ASSERT_EQ(store_->lease(300, 1, &l), frontier_rc::ok);
  EXPECT_EQ(l.entry.url, "http://h:1/b");
  // After the stored delay, not the asked pause.
  EXPECT_GT(l.wait, 90);
  EXPECT_LE(l.wait, 100);
  ASSERT_EQ(store_->lease(300, 1, &l), frontier_rc::ok);
  EXPECT_EQ(l.entry.url, "http://g:1/g");
  EXPECT_EQ(l.wait, 0);
  ASSERT_EQ(store_->lease(300, 1, &l), frontier_rc::ok);
  EXPECT_GT(l.wait, 190); // the turn after b's
  ASSERT_EQ(store_->lease(300, -1, &l), frontier_rc::ok);
  EXPECT_EQ(l.entry.url, "http://h:1/d");
  EXPECT_EQ(l.wait, 0);
}

TEST_F(redis_fixture, status_names_the_busiest_hosts_as_json)
{
  std::vector<frontier_entry> entries;
  for (int i = 0; i < 3; ++i)
    entries.push_back(entry("a" + std::to_string(i)));
  frontier_entry g = entry("g");
  g.url = "http://g:2/x";
  g.host = "g:2";
  entries.push_back(g);
  long long added = 0;
  ASSERT_EQ(store_->push(entries, &added), frontier_rc::ok);
  frontier_counters c;
  ASSERT_EQ(store_->counters(&c), frontier_rc::ok);
  ASSERT_EQ(c.busiest_hosts.size(), 2u);
  EXPECT_EQ(c.busiest_hosts[0], std::make_pair(std::string("h:1"), 3LL));
  EXPECT_EQ(frontier_counters_json("t", c),
            "{\"crawl\":\"t\",\"queued\":4,\"waiting\":4,\"in_flight\":0,\"done\":0,"
            "\"failed\":0,\"bytes\":0,\"reclaimed\":0,\"workers\":0,\"busiest_hosts\":["
            "{\"host\":\"h:1\",\"queued\":3},{\"host\":\"g:2\",\"queued\":1}]}");
}

TEST_F(redis_fixture, unreachable_server_is_an_error_not_a_crash)
{
  frontier_address gone = where_;
  gone.port = net_test::closed_port(AF_INET);
  std::string error;
  EXPECT_EQ(frontier_store::open(gone, &error), nullptr);
  EXPECT_FALSE(error.empty());
}

} // namespace
