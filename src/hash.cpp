#include "hash.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "log.h"
#include "utils.h"

namespace {

// Sizes grow roughly by 1.3 per step; each is prime so that "hash mod size"
// uses every bit of the hash.
constexpr std::int32_t primes[] = {
    13,        19,        29,        41,        59,        79,        107,       149,
    197,       263,       347,       457,       599,       787,       1031,      1361,
    1777,      2333,      3037,      3967,      5167,      6719,      8737,      11369,
    14783,     19219,     24989,     32491,     42257,     54941,     71429,     92861,
    120721,    156941,    204047,    265271,    344857,    448321,    582821,    757693,
    985003,    1280519,   1664681,   2164111,   2813353,   3657361,   4754591,   6180989,
    8035301,   10445899,  13579681,  17653589,  22949669,  29834603,  38784989,  50420551,
    65546729,  85210757,  110774011, 144006217, 187208107, 243370577, 316381771, 411296309,
    534685237, 695090819, 903618083, 1174703521, 1527114613, 1837299131, 2147483647,
};
static_assert(sizeof primes / sizeof primes[0] == 71);

// Share of cells that may fill before hash_table_put grows the table. With 13 cells the threshold
// is 9 (9.75 cut down), so the tenth new key triggers growth.
constexpr double max_fullness = 0.75;

// Returns the first prime not below wanted, searching from *prime_offset, and leaves the offset
// just past it so the next growth resumes there. Aborts when the list has no prime large enough.
std::int32_t prime_size(double wanted, std::int32_t *prime_offset)
{
  for (std::int32_t i = *prime_offset; i < static_cast<std::int32_t>(std::size(primes)); ++i)
    if (primes[i] >= wanted) {
      *prime_offset = i + 1;
      return primes[i];
    }
  std::abort();
}

hash_cell_array alloc_cells(std::int32_t size)
{
  auto bytes = static_cast<std::size_t>(size) * sizeof(hash_cell);
  hash_cell_array cells(static_cast<hash_cell *>(std::malloc(bytes)));
  if (!cells)
    memfatal("hash_table", static_cast<long>(bytes));
  // All-ones bytes are the empty mark, so a fresh array reads as unoccupied throughout.
  std::memset(cells.get(), 0xff, bytes);
  return cells;
}

inline std::size_t home_index(const hash_table *ht, std::uint64_t hash)
{
  return static_cast<std::size_t>(hash % static_cast<std::uint64_t>(ht->size));
}

inline hash_cell *next_cell(const hash_table *ht, hash_cell *c)
{
  hash_cell *cells = ht->cells.get();
  return c + 1 == cells + ht->size ? cells : c + 1;
}

// Returns the cell holding key or, if absent, the empty cell where it belongs; callers tell them
// apart with hash_cell_occupied_p. Stored hashes are compared first, so the test function runs
// only on equal hashes. The loop has no other exit than a match or an empty cell, so the table
// must never be full.
hash_cell *find_cell(const hash_table *ht, const void *key, std::uint64_t hash)
{
  hash_cell *c = ht->cells.get() + home_index(ht, hash);
  while (hash_cell_occupied_p(*c) && (c->hash != hash || !ht->test_function(key, c->key)))
    c = next_cell(ht, c);
  return c;
}

hash_cell *find_cell(const hash_table *ht, const void *key)
{
  return find_cell(ht, key, ht->hash_function(key));
}

// Moves the entries into an array at least twice as large, for example from 13 cells to 29, the
// first prime from 26 up. Cell pointers taken earlier dangle afterwards.
void grow_hash_table(hash_table *ht)
{
  hash_cell_array old_cells = std::move(ht->cells);
  hash_cell *old_end = old_cells.get() + ht->size;
  // Doubling as a double avoids 32-bit overflow at the largest sizes.
  std::int32_t new_size = prime_size(ht->size * 2.0, &ht->prime_offset);
  ht->size = new_size;
  ht->resize_threshold = static_cast<std::int32_t>(new_size * max_fullness);
  ht->cells = alloc_cells(new_size);
  for (hash_cell *c = old_cells.get(); c < old_end; ++c)
    if (hash_cell_occupied_p(*c)) {
      // The stored hash spares a call to the hash function, and since keys are already distinct,
      // the first empty cell will do without comparing.
      hash_cell *dst = ht->cells.get() + home_index(ht, c->hash);
      while (hash_cell_occupied_p(*dst))
        dst = next_cell(ht, dst);
      *dst = *c;
    }
}

// Bytes count as signed 8-bit values: 0x80 to 0xFF add -128 to -1.
template <bool fold>
std::uint64_t string_hash(const void *key)
{
  const auto *p = static_cast<const signed char *>(key);
  auto byte = [](signed char ch) -> std::uint32_t {
    if (fold)
      ch = static_cast<signed char>(ascii::to_lower(static_cast<char>(ch)));
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(ch));
  };
  std::uint32_t h = byte(*p);
  // The test keeps an empty string from being read past its terminator. Otherwise each byte is
  // added to 31 times the sum so far, wrapping at 32 bits: "ab" gives 97 * 31 + 98 = 3105.
  if (h)
    for (++p; *p; ++p)
      h = h * 31 + byte(*p);
  return h;
}

} // namespace

void hash_cells_free::operator()(hash_cell *cells) const
{
  std::free(cells);
}

// Creates a table that takes items entries without growing; a null hash or test falls back to
// pointer identity. The two must agree: keys that test equal need equal hashes.
hash_table_ptr hash_table_new(int items, hash_fn hash, test_fn test)
{
  auto ht = std::make_unique<hash_table>();
  ht->hash_function = hash ? hash : hash_pointer;
  ht->test_function = test ? test : cmp_pointer;
  ht->prime_offset = 0;
  // For 100 items this is 1 + 133.33, cut to 134, so the size is 149 and the threshold 111.
  ht->size = prime_size(static_cast<double>(static_cast<long long>(1.0 + items / max_fullness)),
                        &ht->prime_offset);
  ht->resize_threshold = static_cast<std::int32_t>(ht->size * max_fullness);
  ht->cells = alloc_cells(ht->size);
  ht->count = 0;
  return ht;
}

// A stored null value looks the same as a missing key here; hash_table_contains and
// hash_table_get_pair tell them apart.
void *hash_table_get(const hash_table *table, const void *key)
{
  hash_cell *c = find_cell(table, key);
  return hash_cell_occupied_p(*c) ? c->value : nullptr;
}

// orig_key and value are addresses of pointers to fill in; either may be null, and both are left
// untouched when the key is missing.
int hash_table_get_pair(const hash_table *table, const void *key, void *orig_key, void *value)
{
  hash_cell *c = find_cell(table, key);
  if (!hash_cell_occupied_p(*c))
    return 0;
  if (orig_key)
    *static_cast<void **>(orig_key) = c->key;
  if (value)
    *static_cast<void **>(value) = c->value;
  return 1;
}

int hash_table_contains(const hash_table *table, const void *key)
{
  return hash_cell_occupied_p(*find_cell(table, key)) ? 1 : 0;
}

void hash_table_put(hash_table *table, const void *key, void *value)
{
  const std::uint64_t hash = table->hash_function(key);
  hash_cell *c = find_cell(table, key, hash);
  if (hash_cell_occupied_p(*c)) {
    // The new key pointer replaces the old one too, so a caller that owns its keys must fetch the
    // old one with hash_table_get_pair before this call.
    c->key = const_cast<void *>(key);
    c->value = value;
    return;
  }
  if (table->count >= table->resize_threshold) {
    grow_hash_table(table);
    // Growth replaced the array, so the cell found above is gone and the key needs a new place.
    c = find_cell(table, key, hash);
  }
  ++table->count;
  c->key = const_cast<void *>(key);
  c->value = value;
  c->hash = hash;
}

int hash_table_remove(hash_table *table, const void *key)
{
  hash_cell *c = find_cell(table, key);
  if (!hash_cell_occupied_p(*c))
    return 0;
  c->key = hash_empty_key;
  --table->count;

  // Pull later members of the cluster back so that none sits behind the
  // hole we just made.
  for (hash_cell *n = next_cell(table, c); hash_cell_occupied_p(*n); n = next_cell(table, n)) {
    void *k = n->key;
    // Probe again from the entry's home: the walk stops at the entry itself, which then stays, or
    // at a hole, which it fills. With 13 cells and hashes 5, 18 and 6 in cells 5, 6 and 7,
    // removing the first moves 18 to cell 5 and then 6 to cell 6.
    hash_cell *probe = table->cells.get() + home_index(table, n->hash);
    while (hash_cell_occupied_p(*probe) && probe->key != k)
      probe = next_cell(table, probe);
    if (!hash_cell_occupied_p(*probe)) {
      *probe = *n;
      n->key = hash_empty_key;
    }
  }
  return 1;
}

// Empties the table but keeps its array and size, so refilling it needs no new growth up to the
// same threshold.
void hash_table_clear(hash_table *table)
{
  std::memset(table->cells.get(), 0xff,
              static_cast<std::size_t>(table->size) * sizeof(hash_cell));
  table->count = 0;
}

// Calls mapper on the entries until it returns nonzero. The mapper may remove the entry it was
// given but must not add keys, since growth would free the array being walked.
void hash_table_for_each(hash_table *table, int (*mapper)(void *key, void *value, void *arg),
                         void *arg)
{
  hash_cell *c = table->cells.get();
  hash_cell *end = c + table->size;
  for (; c < end; ++c) {
    if (!hash_cell_occupied_p(*c))
      continue;
    void *key;
    do {
      key = c->key;
      if (mapper(key, c->value, arg))
        return;
      // The mapper removed its entry and repair moved another one here.
    } while (c->key != key && hash_cell_occupied_p(*c));
  }
}

// Must come before hash_table_iter_next. The iterator points straight into the cell array, so the
// table must not grow while it is in use.
void hash_table_iterate(hash_table *table, hash_table_iterator *iter)
{
  iter->key = nullptr;
  iter->value = nullptr;
  iter->pos = table->cells.get();
  iter->end = iter->pos + table->size;
}

int hash_table_iter_next(hash_table_iterator *iter)
{
  for (; iter->pos < iter->end; ++iter->pos)
    if (hash_cell_occupied_p(*iter->pos)) {
      iter->key = iter->pos->key;
      iter->value = iter->pos->value;
      // Step past the entry now, so the next call resumes after it.
      ++iter->pos;
      return 1;
    }
  return 0;
}

int hash_table_count(const hash_table *table)
{
  return table->count;
}

// Keys are stored as pointers, not copied, so the strings must outlive their entries and stay
// unchanged.
hash_table_ptr make_string_hash_table(int items)
{
  return hash_table_new(items, hash_string, cmp_string);
}

hash_table_ptr make_nocase_string_hash_table(int items)
{
  return hash_table_new(items, hash_string_nocase, string_cmp_nocase);
}

std::uint64_t hash_string(const void *key)
{
  return string_hash<false>(key);
}

std::uint64_t hash_string_nocase(const void *key)
{
  return string_hash<true>(key);
}

// Mixes the address so that its high and low bits both affect the result. Each step is reversible
// in 64 bits, so distinct pointers get distinct hashes and collide only through the modulo.
std::uint64_t hash_pointer(const void *key)
{
  auto k = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
  k += k << 12;
  k ^= k >> 22;
  k += k << 4;
  k ^= k >> 9;
  k += k << 10;
  k ^= k >> 2;
  k += k << 7;
  k ^= k >> 12;
  k += k << 44;
  k ^= k >> 54;
  k += k << 36;
  k ^= k >> 41;
  k += k << 42;
  k ^= k >> 34;
  k += k << 39;
  k ^= k >> 44;
  return k;
}

// Returns nonzero for equal keys, the reverse of strcmp, as find_cell expects.
int cmp_string(const void *key1, const void *key2)
{
  return std::strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2)) == 0;
}

int string_cmp_nocase(const void *key1, const void *key2)
{
  // ASCII folding, as hash_string_nocase does: a locale's rules could call
  // two keys equal whose hashes differ.
  return ascii::equal_nocase(static_cast<const char *>(key1), static_cast<const char *>(key2));
}

int cmp_pointer(const void *key1, const void *key2)
{
  return key1 == key2;
}

// Returns true only if s was new. The copy supplies the terminator that a string_view may lack.
bool string_set::add(std::string_view s)
{
  std::string key(s);
  if (map_.contains(key.c_str()))
    return false;
  map_.put(std::move(key), 0);
  return true;
}

std::vector<std::string> string_set::to_vector() const
{
  std::vector<std::string> members;
  members.reserve(static_cast<std::size_t>(map_.count()));
  for (const auto &e : map_)
    members.push_back(e.key);
  return members;
}

void string_set_add(string_set &set, std::string_view s)
{
  set.add(s);
}

bool string_set_contains(const string_set &set, const char *s)
{
  return set.contains(s);
}

// Appends to array; what it already holds stays.
void string_set_to_array(const string_set &set, std::vector<std::string> &array)
{
  for (const auto &e : set.map())
    array.push_back(e.key);
}

