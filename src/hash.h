// The program's one map and set type: a single-array, open-addressing table
// with linear probing, prime sizes and no tombstones. The raw table stores
// pointers only and never copies, frees or owns a key or a value; the
// hash_map / string_set templates below wrap it with owned keys and values
// for C++ callers while keeping the same cells, probing and iteration order.
//   hash_map<std::string, int> seen;          // case-sensitive string keys
//   seen.put("index.html", 1);
//   if (int *n = seen.get("index.html")) ...
//   hash_map<int, transport_info> by_fd;       // integer keys (not -1)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

using hash_fn = std::uint64_t (*)(const void *key);
// Nonzero when the keys are equal; the sought key comes first.
using test_fn = int (*)(const void *key1, const void *key2);

// A cell is empty when its key has all bits set.
struct hash_cell {
  void *key;
  void *value;
  // The key's hash: probes compare it before calling the test function,
  // and growing or repairing a cluster need not hash the key again.
  std::uint64_t hash;
};

// The cell array; malloc'd so that running out of memory can report the
// byte count it wanted.
struct hash_cells_free {
  void operator()(hash_cell *cells) const;
};
using hash_cell_array = std::unique_ptr<hash_cell[], hash_cells_free>;

struct hash_table {
  hash_fn hash_function;
  test_fn test_function;
  hash_cell_array cells;
  std::int32_t size;             // a prime from the size list
  std::int32_t count;            // occupied cells
  std::int32_t resize_threshold; // grow before adding when count reaches it
  std::int32_t prime_offset;     // next growth searches the primes from here
};

// Caller-owned cursor; key/value hold the entry found by hash_table_iter_next.
struct hash_table_iterator {
  void *key;
  void *value;
  hash_cell *pos;
  hash_cell *end;
};

using hash_table_ptr = std::unique_ptr<hash_table>;

// The pointer value that marks an empty cell; such a key cannot be stored.
inline void *const hash_empty_key = reinterpret_cast<void *>(~std::uintptr_t{0});

inline bool hash_cell_occupied_p(const hash_cell &cell)
{
  return cell.key != hash_empty_key;
}

// A table that holds `items` entries without growing. Null functions mean
// hash_pointer / cmp_pointer. Never fails (out of memory ends the program).
[[nodiscard]] hash_table_ptr hash_table_new(int items, hash_fn hash, test_fn test);

// The stored value, or null when absent (a stored null looks the same).
[[nodiscard]] void *hash_table_get(const hash_table *table, const void *key);
// 1 with the stored key/value written through the non-null out pointers; 0
// when absent. orig_key and value point to a void* each.
[[nodiscard]] int hash_table_get_pair(const hash_table *table, const void *key, void *orig_key, void *value);
[[nodiscard]] int hash_table_contains(const hash_table *table, const void *key);
// Adds the pair, or replaces the stored key pointer and value of an equal key.
void hash_table_put(hash_table *table, const void *key, void *value);
// 1 when an entry was removed, 0 when absent.
int hash_table_remove(hash_table *table, const void *key);
// Empties every cell; the size stays.
void hash_table_clear(hash_table *table);
// Calls mapper on each entry in cell order until it returns nonzero. The
// mapper may remove the entry it was handed (not add entries).
void hash_table_for_each(hash_table *table, int (*mapper)(void *key, void *value, void *arg),
                         void *arg);
void hash_table_iterate(hash_table *table, hash_table_iterator *iter);
// 1 with iter->key/value set to the next occupied cell; 0 at the end.
int hash_table_iter_next(hash_table_iterator *iter);
[[nodiscard]] int hash_table_count(const hash_table *table);

[[nodiscard]] hash_table_ptr make_string_hash_table(int items);
[[nodiscard]] hash_table_ptr make_nocase_string_hash_table(int items);

// Keys are NUL-terminated strings (hash_string, hash_string_nocase) or the
// pointer value itself (hash_pointer).
[[nodiscard]] std::uint64_t hash_string(const void *key);
[[nodiscard]] std::uint64_t hash_string_nocase(const void *key);
[[nodiscard]] std::uint64_t hash_pointer(const void *key);
[[nodiscard]] int cmp_string(const void *key1, const void *key2);
[[nodiscard]] int string_cmp_nocase(const void *key1, const void *key2);
[[nodiscard]] int cmp_pointer(const void *key1, const void *key2);

enum class key_case { sensitive, blind };

// Owning map over hash_table. Key is std::string (compared by strcmp, or by
// strcasecmp with key_case::blind) or an integer/pointer type held in the key
// pointer (hash_pointer; the all-bits-set value, e.g. -1, cannot be stored).
// Entries live in separate nodes, so references stay valid until the entry
// is removed or replaced. Iteration runs in cell order.
template <class Key, class Value>
class hash_map {
  static constexpr bool string_keys = std::is_same_v<Key, std::string>;
  static_assert(string_keys || std::is_integral_v<Key> || std::is_pointer_v<Key>,
                "hash_map keys are std::string, integers or pointers");

public:
  struct entry {
    Key key;
    Value value;
  };
  // What lookups take: a NUL-terminated string or the key value itself.
  using lookup_type = std::conditional_t<string_keys, const char *, Key>;

  explicit hash_map(int items = 0, key_case kc = key_case::sensitive)
      : table_(string_keys ? (kc == key_case::blind ? make_nocase_string_hash_table(items)
                                                    : make_string_hash_table(items))
                           : hash_table_new(items, nullptr, nullptr))
  {
  }
  hash_map(const hash_map &) = delete;
  hash_map &operator=(const hash_map &) = delete;
  hash_map(hash_map &&other) noexcept = default;
  hash_map &operator=(hash_map &&other) noexcept
  {
    if (this != &other) {
      free_entries();
      table_ = std::move(other.table_);
    }
    return *this;
  }
  ~hash_map() { free_entries(); }

  [[nodiscard]] Value *get(lookup_type key) const
  {
    entry *e = find_entry(key);
    return e ? &e->value : nullptr;
  }
  template <class K = Key, class = std::enable_if_t<std::is_same_v<K, std::string>>>
  [[nodiscard]] Value *get(const std::string &key) const
  {
    return get(key.c_str());
  }
  // The stored entry (its key is the spelling that was stored last).
  [[nodiscard]] entry *find_entry(lookup_type key) const
  {
    return static_cast<entry *>(hash_table_get(table_.get(), to_raw(key)));
  }
  [[nodiscard]] bool contains(lookup_type key) const
  {
    return hash_table_contains(table_.get(), to_raw(key)) != 0;
  }
  template <class K = Key, class = std::enable_if_t<std::is_same_v<K, std::string>>>
  [[nodiscard]] bool contains(const std::string &key) const
  {
    return contains(key.c_str());
  }

  // Adds or replaces (key spelling and value); returns the stored value.
  Value &put(Key key, Value value)
  {
    auto node = std::make_unique<entry>(entry{std::move(key), std::move(value)});
    entry *old = find_entry(raw_lookup(node->key));
    entry *fresh = node.release();
    hash_table_put(table_.get(), raw_key(*fresh), fresh);
    std::unique_ptr<entry> reclaim(old);
    return fresh->value;
  }
  // The value of key, added default-constructed when absent.
  Value &operator[](const Key &key)
  {
    if (entry *e = find_entry(raw_lookup(key)))
      return e->value;
    return put(key, Value{});
  }
  // true when an entry was removed.
  bool remove(lookup_type key)
  {
    entry *e = find_entry(key);
    if (!e)
      return false;
    hash_table_remove(table_.get(), to_raw(key));
    std::unique_ptr<entry> reclaim(e);
    return true;
  }
  template <class K = Key, class = std::enable_if_t<std::is_same_v<K, std::string>>>
  bool remove(const std::string &key)
  {
    return remove(key.c_str());
  }
  void clear()
  {
    free_entries();
    hash_table_clear(table_.get());
  }
  [[nodiscard]] int count() const { return hash_table_count(table_.get()); }
  [[nodiscard]] bool empty() const { return count() == 0; }
  // Number of cells (a prime); for tests and diagnostics.
  [[nodiscard]] int cell_count() const { return table_->size; }
  [[nodiscard]] hash_table *raw() const { return table_.get(); }

  // Calls fn(entry &) in cell order; fn returns true to stop. fn may remove
  // the entry it was handed (the entry is gone afterwards), not add any.
  template <class F>
  void for_each(F &&fn)
  {
    auto trampoline = [](void *, void *value, void *arg) -> int {
      return (*static_cast<std::remove_reference_t<F> *>(arg))(*static_cast<entry *>(value)) ? 1
                                                                                           : 0;
    };
    hash_table_for_each(table_.get(), trampoline, &fn);
  }

  class iterator {
  public:
    iterator(hash_cell *pos, hash_cell *end) : pos_(pos), end_(end) { skip(); }
    entry &operator*() const { return *static_cast<entry *>(pos_->value); }
    entry *operator->() const { return static_cast<entry *>(pos_->value); }
    iterator &operator++()
    {
      ++pos_;
      skip();
      return *this;
    }
    bool operator==(const iterator &other) const { return pos_ == other.pos_; }
    bool operator!=(const iterator &other) const { return pos_ != other.pos_; }

  private:
    void skip()
    {
      while (pos_ != end_ && !hash_cell_occupied_p(*pos_))
        ++pos_;
    }
    hash_cell *pos_;
    hash_cell *end_;
  };
  // Invalidated by adding entries; removing the current entry is not allowed
  // while iterating (use for_each for that).
  iterator begin() const
  {
    hash_cell *cells = table_->cells.get();
    return iterator(cells, cells + table_->size);
  }
  iterator end() const
  {
    hash_cell *past = table_->cells.get() + table_->size;
    return iterator(past, past);
  }

private:
  static const void *to_raw(lookup_type key)
  {
    if constexpr (string_keys)
      return key;
    else if constexpr (std::is_pointer_v<Key>)
      return key;
    else
      return reinterpret_cast<const void *>(static_cast<std::uintptr_t>(key));
  }
  static lookup_type raw_lookup(const Key &key)
  {
    if constexpr (string_keys)
      return key.c_str();
    else
      return key;
  }
  static const void *raw_key(const entry &e) { return to_raw(raw_lookup(e.key)); }
  void free_entries()
  {
    if (!table_)
      return;
    for (hash_cell *c = table_->cells.get(), *end = c + table_->size; c != end; ++c)
      if (hash_cell_occupied_p(*c))
        std::unique_ptr<entry> reclaim(static_cast<entry *>(c->value));
  }

  hash_table_ptr table_;
};

// A set of owned strings (case-sensitive unless key_case::blind).
class string_set {
public:
  explicit string_set(int items = 0, key_case kc = key_case::sensitive) : map_(items, kc) {}
  // Adds a copy unless present; true when it was added.
  bool add(std::string_view s);
  [[nodiscard]] bool contains(const char *s) const { return map_.contains(s); }
  [[nodiscard]] bool contains(const std::string &s) const { return map_.contains(s.c_str()); }
  bool remove(const char *s) { return map_.remove(s); }
  void clear() { map_.clear(); }
  [[nodiscard]] int count() const { return map_.count(); }
  // Every member, in cell order.
  [[nodiscard]] std::vector<std::string> to_vector() const;
  [[nodiscard]] const hash_map<std::string, char> &map() const { return map_; }

private:
  hash_map<std::string, char> map_;
};

// Helper names used across the program for string sets.
void string_set_add(string_set &set, std::string_view s);
[[nodiscard]] bool string_set_contains(const string_set &set, const char *s);
// Appends every member to array, in cell order.
void string_set_to_array(const string_set &set, std::vector<std::string> &array);
