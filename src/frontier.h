// The shared frontier of a crawl spread over many workers: a Redis database
// keeps the crawl's queue (each URL with its depth, referer and charset),
// its seen set, the leases of the URLs being fetched, its counters and the
// politeness state of every host. The store speaks the Redis protocol
// (hiredis formats the commands and parses the replies) over the project's
// own connections, so that rediss:// gets the usual TLS settings.
//   auto store = frontier_store::open(address, &error);
//   store->lease(300, &got);   ... fetch ...   store->ack(got.entry, ...);
// Owner: each frontier_store is one connection, owned by the one thread
// that uses it; it is not thread-safe (give each thread its own store).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Where a crawl lives: redis://[user:password@]HOST:PORT/NAME, or rediss://
// over TLS.
struct frontier_address {
  bool tls = false;
  std::string user;     // empty: none
  std::string password; // empty: none
  std::string host;
  int port = 6379;
  std::string name; // the crawl's name: its keys start "kelm:NAME:"
};

// Longest crawl name, and its characters: a name goes into every key and
// into the names of the worker's files.
inline constexpr std::size_t frontier_max_name = 64;

// The address, or nullopt with *error saying what is wrong with text.
[[nodiscard]] std::optional<frontier_address> parse_frontier_address(std::string_view text,
                                                                     std::string *error);

// One URL of the queue, as it travels through Redis.
struct frontier_entry {
  std::string url;
  std::string host;    // "host:port", for the per-host counts
  std::string start;   // the seed this URL descends from (the crawl's start URL)
  std::string referer; // empty: none
  std::string charset; // the URL's charset; empty: none
  int depth = 0;
  bool html_allowed = true;
  bool css_allowed = false;
  bool convert_to_utf8 = false;
};

// Bounds on what an entry may hold when read back.
inline constexpr std::size_t frontier_max_entry = 32 * 1024;

[[nodiscard]] std::string encode_frontier_entry(const frontier_entry &e);
// False when text is no entry this program wrote (or is over the bounds).
[[nodiscard]] bool decode_frontier_entry(std::string_view text, frontier_entry *out);

enum class frontier_rc {
  ok,
  unreachable, // no connection (or it broke): worth another try later
  refused,     // the server answered with an error (text in error())
  protocol,    // a reply this program cannot read, or one over the bounds
};

// What a lease got.
enum class lease_kind {
  leased,   // an entry, now leased to this worker
  unreadable, // an entry this program did not write (only the token is set): to be
              // recorded as failed
  waiting,  // nothing queued, but leases are outstanding: more may come
  finished, // nothing queued and nothing leased: the crawl is done
};

struct lease_result {
  lease_kind kind = lease_kind::finished;
  frontier_entry entry; // when leased
  std::string token;    // the lease's member, handed back to renew and ack
  long long reclaimed = 0; // expired leases put back in the queue by this call
  double wait = 0;         // seconds to wait for the host's turn before asking it
};

struct frontier_counters {
  long long queued = 0;   // ever queued
  long long waiting = 0;  // in the queue now
  long long in_flight = 0;
  long long done = 0;
  long long failed = 0;
  long long bytes = 0;
  long long reclaimed = 0; // leases that expired and went back to the queue
  long long workers = 0;   // worker numbers handed out
  std::vector<std::pair<std::string, long long>> busiest_hosts; // most queued first
};

// Most hosts the status names.
inline constexpr int frontier_status_hosts = 10;

class frontier_store {
public:
  // Connects and authenticates (AUTH when the address has credentials);
  // null with *error set on failure. quiet: nothing is logged on the way
  // (for a thread beside the one that logs the run).
  [[nodiscard]] static std::unique_ptr<frontier_store> open(const frontier_address &where,
                                                            std::string *error,
                                                            bool quiet = false);
  ~frontier_store();
  frontier_store(const frontier_store &) = delete;
  frontier_store &operator=(const frontier_store &) = delete;

  // The text of the last failure.
  [[nodiscard]] const std::string &error() const { return error_; }
  [[nodiscard]] const frontier_address &address() const { return where_; }

  // Stores settings (one "name=value" line each) as the crawl's rules when
  // the crawl has none yet; else compares: *created tells which, and when
  // they differ *difference names the first setting that does.
  [[nodiscard]] frontier_rc adopt_settings(const std::string &settings, bool *created,
                                           std::string *difference);
  // A number for this worker, unique within the crawl (1, 2, ...).
  [[nodiscard]] frontier_rc new_worker_id(long long *id);

  // Queues the entries whose URL was never seen (an atomic add-if-unseen);
  // *added counts those queued.
  [[nodiscard]] frontier_rc push(const std::vector<frontier_entry> &entries, long long *added);
  // Adds urls to the seen set without queueing them (the targets of
  // redirections, fetched already).
  [[nodiscard]] frontier_rc mark_seen(const std::vector<std::string> &urls);
  // Leases the first queued entry for lease_seconds, after putting the
  // expired leases of any worker back at the head of the queue, and takes
  // its host's turn: the pause between two requests to a host is the larger
  // of pause_seconds and the Crawl-delay stored for it (pause_seconds
  // negative: no turn is taken).
  [[nodiscard]] frontier_rc lease(double lease_seconds, double pause_seconds, lease_result *out);
  // Extends the leases of tokens by lease_seconds from now.
  [[nodiscard]] frontier_rc renew(const std::vector<std::string> &tokens, double lease_seconds);
  // Gives a lease back unfinished: its entry goes to the head of the queue
  // at once, for another worker.
  [[nodiscard]] frontier_rc release(const std::string &token);
  // Records the result of a leased entry and ends its lease. *owned is
  // false when the lease had expired and the entry was taken by another
  // worker meanwhile.
  [[nodiscard]] frontier_rc ack(const std::string &token, bool failed, long long bytes,
                                bool *owned);

  // Stores the Crawl-delay a worker found in the host's robots file.
  [[nodiscard]] frontier_rc set_crawl_delay(const std::string &host, double seconds);

  [[nodiscard]] frontier_rc counters(frontier_counters *out);

  // One connection and its reply parser (defined with the store).
  struct connection;

private:
  frontier_store(frontier_address where, std::unique_ptr<connection> link);
  std::string key(std::string_view what) const;

  frontier_address where_;
  std::unique_ptr<connection> link_;
  std::string error_;
};

// The counters as one JSON object.
[[nodiscard]] std::string frontier_counters_json(const std::string &name,
                                                 const frontier_counters &c);
