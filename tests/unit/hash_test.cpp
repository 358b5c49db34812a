#include "hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Keys whose home cell the test chooses: the key value is (home << 8) | id,
// so the layout of a cluster is known in advance.
void *key_of(int id, int home)
{
  return reinterpret_cast<void *>(static_cast<std::uintptr_t>((home << 8) | id));
}

std::uint64_t home_hash(const void *key)
{
  return reinterpret_cast<std::uintptr_t>(key) >> 8;
}

char id_of(const void *key)
{
  return static_cast<char>(reinterpret_cast<std::uintptr_t>(key) & 0xff);
}

// One character per cell: the key's id, "." for an empty cell.
std::string layout(const hash_table *ht)
{
  std::string cells;
  for (int i = 0; i < ht->size; ++i)
    cells += hash_cell_occupied_p(ht->cells[i]) ? id_of(ht->cells[i].key) : '.';
  return cells;
}

struct placed {
  char id;
  int home;
};

hash_table_ptr table_with(const std::vector<placed> &keys)
{
  hash_table_ptr ht = hash_table_new(0, home_hash, nullptr);
  for (const auto &k : keys)
    hash_table_put(ht.get(), key_of(k.id, k.home), key_of(k.id, k.home));
  return ht;
}

TEST(hash, initial_sizes)
{
  struct {
    int items, size, threshold;
  } const cases[] = {
      {0, 13, 9}, {1, 13, 9}, {9, 13, 9}, {10, 19, 14}, {100, 149, 111}, {1000, 1361, 1020},
  };
  for (const auto &c : cases) {
    hash_table_ptr ht = hash_table_new(c.items, nullptr, nullptr);
    EXPECT_EQ(ht->size, c.size) << c.items;
    EXPECT_EQ(ht->resize_threshold, c.threshold) << c.items;
    EXPECT_EQ(hash_table_count(ht.get()), 0);
  }
}

TEST(hash, size_beyond_largest_prime_aborts)
{
  EXPECT_DEATH((void)hash_table_new(INT_MAX, nullptr, nullptr), "");
}

TEST(hash, growth_keeps_every_entry)
{
  struct {
    int inserted, size, threshold;
  } const steps[] = {{9, 13, 9}, {10, 29, 21}, {21, 29, 21}, {22, 59, 44}, {45, 149, 111}};
  hash_table_ptr ht = make_string_hash_table(0);
  std::vector<std::string> keys;
  keys.reserve(64);
  for (const auto &step : steps) {
    while (static_cast<int>(keys.size()) < step.inserted) {
      keys.push_back("key" + std::to_string(keys.size()));
      hash_table_put(ht.get(), keys.back().c_str(), &keys.back());
    }
    EXPECT_EQ(ht->size, step.size) << step.inserted;
    EXPECT_EQ(ht->resize_threshold, step.threshold) << step.inserted;
    EXPECT_EQ(hash_table_count(ht.get()), step.inserted);
    for (const auto &k : keys)
      EXPECT_EQ(hash_table_get(ht.get(), k.c_str()), &k) << k;
  }
}

TEST(hash, put_existing_replaces_key_and_value_without_growing)
{
  hash_table_ptr ht = make_string_hash_table(0);
  std::vector<std::string> keys;
  keys.reserve(9);
  for (int i = 0; i < 9; ++i) {
    keys.push_back("k" + std::to_string(i));
    hash_table_put(ht.get(), keys.back().c_str(), nullptr);
  }
  ASSERT_EQ(hash_table_count(ht.get()), ht->resize_threshold);
  const std::string same = "k4"; // equal text, different pointer
  int value = 7;
  hash_table_put(ht.get(), same.c_str(), &value);
  EXPECT_EQ(ht->size, 13);
  EXPECT_EQ(hash_table_count(ht.get()), 9);
  void *stored_key = nullptr;
  void *stored_value = nullptr;
  ASSERT_EQ(hash_table_get_pair(ht.get(), "k4", &stored_key, &stored_value), 1);
  EXPECT_EQ(stored_key, same.c_str());
  EXPECT_EQ(stored_value, &value);
  EXPECT_EQ(hash_table_get_pair(ht.get(), "absent", &stored_key, nullptr), 0);
  // A stored null value is present, though get cannot tell.
  EXPECT_EQ(hash_table_get(ht.get(), "k0"), nullptr);
  EXPECT_EQ(hash_table_contains(ht.get(), "k0"), 1);
  EXPECT_EQ(hash_table_contains(ht.get(), "k9"), 0);
}

TEST(hash, removal_repairs_clusters)
{
  struct {
    const char *name;
    std::vector<placed> keys;
    char remove;
    int removed;
    const char *before;
    const char *after;
  } const cases[] = {
      {"head_of_wrapping_cluster", {{'A', 11}, {'B', 11}, {'C', 12}, {'D', 0}, {'E', 1}}, 'A', 1,
       "CDE........AB", "DE.........BC"},
      {"entry_at_home_stays", {{'A', 11}, {'B', 12}, {'C', 11}}, 'A', 1, "C..........AB",
       "...........CB"},
      {"middle_of_cluster", {{'A', 0}, {'B', 0}, {'C', 0}, {'D', 3}, {'E', 1}}, 'B', 1,
       "ABCDE........", "ACED........."},
      {"last_cell_then_first", {{'A', 12}, {'B', 12}, {'C', 0}}, 'B', 1, "BC..........A",
       "C...........A"},
      {"absent_key", {{'A', 3}, {'B', 3}}, 'Z', 0, "...AB........", "...AB........"},
  };
  for (const auto &c : cases) {
    hash_table_ptr ht = table_with(c.keys);
    EXPECT_EQ(layout(ht.get()), c.before) << c.name;
    int home = 0;
    for (const auto &k : c.keys)
      if (k.id == c.remove)
        home = k.home;
    EXPECT_EQ(hash_table_remove(ht.get(), key_of(c.remove, home)), c.removed) << c.name;
    EXPECT_EQ(layout(ht.get()), c.after) << c.name;
    EXPECT_EQ(hash_table_count(ht.get()), static_cast<int>(c.keys.size()) - c.removed) << c.name;
    for (const auto &k : c.keys) {
      void *key = key_of(k.id, k.home);
      EXPECT_EQ(hash_table_get(ht.get(), key), k.id == c.remove ? nullptr : key)
          << c.name << " " << k.id;
    }
  }
}

TEST(hash, for_each_mapper_may_remove_its_entry)
{
  hash_table_ptr ht =
      table_with({{'A', 11}, {'B', 11}, {'C', 12}, {'D', 0}, {'E', 1}, {'F', 5}});
  ASSERT_EQ(layout(ht.get()), "CDE..F.....AB");
  struct walk {
    hash_table *table;
    std::string visited;
  } w{ht.get(), ""};
  hash_table_for_each(
      ht.get(),
      [](void *key, void *, void *arg) {
        auto *w = static_cast<walk *>(arg);
        w->visited += id_of(key);
        hash_table_remove(w->table, key);
        return 0;
      },
      &w);
  // D and B are moved into the cell just emptied and handed over there.
  EXPECT_EQ(w.visited, "CDEFAB");
  EXPECT_EQ(hash_table_count(ht.get()), 0);
  EXPECT_EQ(layout(ht.get()), ".............");
}

TEST(hash, for_each_stops_on_nonzero)
{
  hash_table_ptr ht = table_with({{'A', 1}, {'B', 2}, {'C', 3}});
  int calls = 0;
  hash_table_for_each(
      ht.get(),
      [](void *, void *, void *arg) {
        ++*static_cast<int *>(arg);
        return 1;
      },
      &calls);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(hash_table_count(ht.get()), 3);
}

TEST(hash, iterator_walks_cells_in_order)
{
  hash_table_ptr ht = table_with({{'A', 7}, {'B', 2}, {'C', 12}, {'D', 12}});
  hash_table_iterator iter;
  hash_table_iterate(ht.get(), &iter);
  std::string order;
  while (hash_table_iter_next(&iter)) {
    EXPECT_EQ(iter.key, iter.value);
    order += id_of(iter.key);
  }
  EXPECT_EQ(order, "DBAC");

  hash_table_ptr empty = hash_table_new(0, nullptr, nullptr);
  hash_table_iterate(empty.get(), &iter);
  EXPECT_EQ(hash_table_iter_next(&iter), 0);
}

TEST(hash, clear_keeps_size)
{
  hash_table_ptr ht = make_string_hash_table(0);
  const char *keys[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  for (const char *k : keys)
    hash_table_put(ht.get(), k, nullptr);
  ASSERT_EQ(ht->size, 29);
  hash_table_clear(ht.get());
  EXPECT_EQ(hash_table_count(ht.get()), 0);
  EXPECT_EQ(ht->size, 29);
  for (const char *k : keys)
    EXPECT_EQ(hash_table_contains(ht.get(), k), 0) << k;
  hash_table_put(ht.get(), "a", nullptr);
  EXPECT_EQ(hash_table_count(ht.get()), 1);
}

TEST(hash, case_blind_tables)
{
  hash_table_ptr blind = make_nocase_string_hash_table(0);
  hash_table_ptr plain = make_string_hash_table(0);
  int v = 1;
  hash_table_put(blind.get(), "Host", &v);
  hash_table_put(plain.get(), "Host", &v);
  EXPECT_EQ(hash_table_get(blind.get(), "HOST"), &v);
  EXPECT_EQ(hash_table_get(blind.get(), "host"), &v);
  EXPECT_EQ(hash_table_get(plain.get(), "HOST"), nullptr);
  EXPECT_EQ(hash_table_get(plain.get(), "Host"), &v);
}

// Keys the case-blind comparison calls equal must share a hash, or a
// lookup would miss them; both fold ASCII letters only, in every locale.
TEST(hash, case_blind_compare_agrees_with_hash)
{
  struct {
    const char *a, *b;
    bool equal;
  } const pairs[] = {
      {"Host", "hOST", true},   {"ID", "id", true},         {"a", "ab", false},
      {"\xC4", "\xE4", false}, {"\xC3\x84", "\xC3\xA4", false}, {"", "", true},
      {"[", "{", false},        {"@", "`", false},
  };
  for (const auto &p : pairs) {
    EXPECT_EQ(string_cmp_nocase(p.a, p.b), p.equal ? 1 : 0) << p.a << " " << p.b;
    if (p.equal) {
      EXPECT_EQ(hash_string_nocase(p.a), hash_string_nocase(p.b)) << p.a;
    }
  }
}

TEST(hash, hash_values)
{
  struct {
    const char *key;
    std::uint64_t plain, blind;
  } const strings[] = {
      {"", 0, 0},
      {"a", 97, 97},
      {"ab", 3105, 3105},
      {"AB", 65 * 31 + 66, 3105},
      {"\x80", 0xffffff80u, 0xffffff80u},  // bytes are signed
      {"a\xff", 97 * 31 - 1, 97 * 31 - 1}, // high bytes are not folded
      {"\xc0Z", 4294965402u, 4294965434u},
      // Wraps at 32 bits and is returned zero-extended.
      {"abcdefghijklmnop", 0x8331f108u, 0x8331f108u},
  };
  for (const auto &s : strings) {
    EXPECT_EQ(hash_string(s.key), s.plain) << s.key;
    EXPECT_EQ(hash_string_nocase(s.key), s.blind) << s.key;
  }

  struct {
    std::uintptr_t key;
    std::uint64_t hash;
  } const pointers[] = {
      {0, 0},
      {1, 0x83131092a0823b2dULL},
      {3, 0xa4762dc8281569edULL},
      {0x10000, 0x916ff4627ff74a4fULL},
      {0x7fffffffffffffffULL, 0x90ffc0d0157e33aeULL},
  };
  for (const auto &p : pointers)
    EXPECT_EQ(hash_pointer(reinterpret_cast<const void *>(p.key)), p.hash) << p.key;

  EXPECT_EQ(cmp_string("x", "x"), 1);
  EXPECT_EQ(cmp_string("x", "X"), 0);
  EXPECT_EQ(string_cmp_nocase("x", "X"), 1);
  int a = 0, b = 0;
  EXPECT_EQ(cmp_pointer(&a, &a), 1);
  EXPECT_EQ(cmp_pointer(&a, &b), 0);
}

TEST(hash, owning_string_map)
{
  hash_map<std::string, std::string> m(0, key_case::blind);
  m.put("Content-Type", "text/html");
  m.put("CONTENT-TYPE", "text/plain"); // replaces spelling and value
  EXPECT_EQ(m.count(), 1);
  ASSERT_NE(m.find_entry("content-type"), nullptr);
  EXPECT_EQ(m.find_entry("content-type")->key, "CONTENT-TYPE");
  EXPECT_EQ(*m.get("Content-type"), "text/plain");
  m["Location"] += "/x";
  m["location"] += "/y";
  EXPECT_EQ(*m.get(std::string("LOCATION")), "/x/y");
  EXPECT_TRUE(m.remove("content-TYPE"));
  EXPECT_FALSE(m.remove("content-type"));
  EXPECT_EQ(m.count(), 1);

  for (int i = 0; i < 40; ++i)
    m.put("h" + std::to_string(i), std::to_string(i));
  EXPECT_EQ(m.count(), 41);
  EXPECT_EQ(*m.get("H39"), "39");
  int seen = 0;
  for (const auto &e : m) {
    EXPECT_EQ(m.get(e.key.c_str()), &e.value);
    ++seen;
  }
  EXPECT_EQ(seen, 41);
  // Removing inside for_each leaves only what the mapper kept.
  m.for_each([&m](auto &e) {
    if (e.key != "h7")
      m.remove(e.key.c_str());
    return false;
  });
  EXPECT_EQ(m.count(), 1);
  EXPECT_TRUE(m.contains("h7"));
  m.clear();
  EXPECT_TRUE(m.empty());
}

TEST(hash, owning_integer_map)
{
  hash_map<int, std::string> by_fd;
  by_fd.put(0, "stdin");
  by_fd.put(-2, "negative");
  by_fd.put(3, "socket");
  EXPECT_EQ(*by_fd.get(0), "stdin");
  EXPECT_EQ(*by_fd.get(-2), "negative");
  EXPECT_EQ(by_fd.get(4), nullptr);
  EXPECT_TRUE(by_fd.remove(3));
  EXPECT_EQ(by_fd.count(), 2);
  hash_map<int, std::string> moved = std::move(by_fd);
  EXPECT_EQ(*moved.get(0), "stdin");
}

TEST(hash, string_sets)
{
  string_set set;
  string_set_add(set, "a.html");
  string_set_add(set, "a.html");
  EXPECT_TRUE(set.add("b.css"));
  EXPECT_FALSE(set.add("b.css"));
  EXPECT_EQ(set.count(), 2);
  EXPECT_TRUE(string_set_contains(set, "a.html"));
  EXPECT_FALSE(string_set_contains(set, "A.HTML"));
  std::vector<std::string> members;
  string_set_to_array(set, members);
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"a.html", "b.css"}));
  set.clear();
  EXPECT_EQ(set.count(), 0);

  string_set blind(0, key_case::blind);
  blind.add("Example.COM");
  EXPECT_TRUE(blind.contains("example.com"));
}

} // namespace
