#include "frontier-crawl.h"

#include <libintl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "batch.h"
#include "exits.h"
#include "frontier.h"
#include "hash.h"
#include "html-url.h"
#include "init.h"
#include "input-file.h"
#include "iri.h"
#include "kelm.h"
#include "log.h"
#include "parallel.h"
#include "ptimer.h"
#include "recur.h"
#include "res.h"
#include "retry.h"
#include "runstate.h"
#include "url.h"
#include "utils.h"

namespace {

// Longest pause between two looks at a crawl whose last URLs are still
// leased by other workers.
constexpr double max_poll_pause = 1.0;
// Longest pause between two tries to reach a Redis that went away.
constexpr double max_reconnect_pause = 5.0;

std::string joined(const opt_list &list)
{
  std::string out;
  for (const std::string &item : list) {
    if (!out.empty())
      out += ',';
    out += item;
  }
  return out;
}

std::string text_of(const opt_string &s)
{
  return s ? *s : std::string();
}

} // namespace

std::string frontier_rule_settings()
{
  const std::pair<const char *, std::string> rules[] = {
      {"recursive", std::to_string(opt.recursive)},
      {"reclevel", std::to_string(opt.reclevel)},
      {"pagerequisites", std::to_string(opt.pagerequisites)},
      {"spanhosts", std::to_string(opt.spanhosts)},
      {"domains", joined(opt.domains)},
      {"excludedomains", joined(opt.excludedomains)},
      {"noparent", std::to_string(opt.noparent)},
      {"includedirectories", joined(opt.includedirectories)},
      {"excludedirectories", joined(opt.excludedirectories)},
      {"acceptregex", text_of(opt.acceptregex)},
      {"rejectregex", text_of(opt.rejectregex)},
      {"regextype", std::to_string(opt.regextype)},
      {"accept", joined(opt.accept)},
      {"reject", joined(opt.reject)},
      {"ignorecase", std::to_string(opt.ignorecase)},
      {"followftp", std::to_string(opt.followftp)},
      {"httpsonly", std::to_string(opt.httpsonly)},
      {"relativeonly", std::to_string(opt.relativeonly)},
      {"robots", std::to_string(opt.robots)},
      {"followtags", joined(opt.followtags)},
      {"ignoretags", joined(opt.ignoretags)},
  };
  std::string out;
  for (const auto &[name, value] : rules) {
    // A value never holds a line feed of its own: the lines stay lines.
    std::string line = value;
    std::replace(line.begin(), line.end(), '\n', ' ');
    out += concat_strings(name, "=", line, "\n");
  }
  return out;
}

std::string frontier_worker_file(const std::string &base, const std::string &name, long long id,
                                 bool keep_extension)
{
  const std::string tag = concat_strings("-", name, "-", std::to_string(id));
  if (!keep_extension)
    return base + tag;
  const std::size_t slash = base.rfind('/');
  const std::size_t dot = base.rfind('.');
  const std::size_t leaf = slash == std::string::npos ? 0 : slash + 1;
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot <= leaf)
    return base + tag;
  return base.substr(0, dot) + tag + base.substr(dot);
}

namespace {

// The leases this worker holds, renewed by their own thread while the
// fetches run. Owner: the worker; thread-safe, each function takes the
// set's lock.
class held_leases {
public:
  void add(const std::string &token)
  {
    std::lock_guard lock(mutex_);
    tokens_.insert(token);
  }
  void remove(const std::string &token)
  {
    std::lock_guard lock(mutex_);
    tokens_.erase(token);
  }
  [[nodiscard]] std::vector<std::string> snapshot()
  {
    std::lock_guard lock(mutex_);
    return {tokens_.begin(), tokens_.end()};
  }

private:
  std::mutex mutex_;
  std::set<std::string> tokens_;
};

// Renews the held leases every third of their length, over a connection
// of its own (a fetch may take longer than a lease). The connection is
// opened by the worker's thread, which logs; the renewer opens it again
// after a failure without a word.
class lease_renewer {
public:
  lease_renewer(std::unique_ptr<frontier_store> store, double lease, held_leases &held)
      : thread_([this, store = std::move(store), lease, &held](std::stop_token stop) mutable {
          run(stop, std::move(store), lease, held);
        })
  {
  }

private:
  void run(const std::stop_token &stop, std::unique_ptr<frontier_store> store, double lease,
           held_leases &held)
  {
    const frontier_address where = store->address();
    std::mutex mutex;
    std::condition_variable_any wake;
    const auto period = std::chrono::duration<double>(std::max(lease / 3, 0.05));
    for (;;) {
      {
        std::unique_lock lock(mutex);
        if (wake.wait_for(lock, stop, period, [] { return false; }) || stop.stop_requested())
          return;
      }
      const std::vector<std::string> tokens = held.snapshot();
      if (tokens.empty())
        continue;
      std::string error;
      if (!store)
        store = frontier_store::open(where, &error, true);
      if (store && store->renew(tokens, lease) != frontier_rc::ok)
        store.reset(); // opened again next round
    }
  }

  std::jthread thread_;
};

// The worker: its connection, number and memory of the crawl.
struct worker {
  frontier_address where;
  std::unique_ptr<frontier_store> store;
  long long id = 0;
  double lease = 300;
  // URLs this worker has queued or judged: links to them are not judged
  // again (the shared seen set decides what is queued).
  string_set seen;
  // The start URLs met, parsed once.
  std::map<std::string, std::unique_ptr<url>> starts;
  // Hosts whose Crawl-delay this worker has written to the shared state.
  std::set<std::string> delays_shared;
  held_leases held;
  // The store failed for good (said): nothing more is recorded.
  bool failed = false;
};

worker &the_worker()
{
  static worker w;
  return w;
}

// Ends the start: the connection closes first, while the descriptor layer
// is still there.
[[noreturn]] void end_start(int status)
{
  the_worker().store.reset();
  fflush(stdout);
  exit(status);
}

[[noreturn]] void start_failure(const char *format, const std::string &a, const std::string &b)
{
  fprintf(stderr, "%s: ", exec_name);
  fprintf(stderr, format, a.c_str(), b.c_str());
  end_start(1);
}

std::string host_key_of(const url &u)
{
  return concat_strings(u.host, ":", std::to_string(u.port));
}

// Runs op on the worker's store; a lost connection is opened again with
// growing pauses, for at most the length of a lease. unreachable when it
// stayed lost that long (or op's own failure).
template <class Op> frontier_rc with_store(worker &w, Op &&op)
{
  ptimer_ptr lost; // since the connection was lost (the connects count too)
  double pause = 0.05;
  std::string why = "not connected";
  for (;;) {
    const frontier_rc rc = w.store ? op(*w.store) : frontier_rc::unreachable;
    if (rc != frontier_rc::unreachable)
      return rc;
    if (w.store)
      why = w.store->error();
    if (!lost) {
      logprintf(log_normal, _("Lost the connection to Redis at %s:%d (%s); trying again.\n"),
                w.where.host.c_str(), w.where.port, why.c_str());
      lost = ptimer_new();
    }
    w.store.reset();
    if (ptimer_measure(lost.get()) >= w.lease || interrupt_requested_p())
      return frontier_rc::unreachable;
    xsleep(pause);
    pause = std::min(pause * 2, max_reconnect_pause);
    w.store = frontier_store::open(w.where, &why);
  }
}

// The failure of a store call that is not a lost connection: the worker
// cannot go on.
void say_store_failure(worker &w, frontier_rc rc)
{
  w.failed = true;
  if (rc == frontier_rc::unreachable)
    logprintf(log_normal,
              _("Redis at %s:%d could not be reached for %s seconds: this worker stops.\n"),
              w.where.host.c_str(), w.where.port, print_decimal(w.lease));
  else
    logprintf(log_normal, _("Redis at %s:%d: %s\n"), w.where.host.c_str(), w.where.port,
              w.store ? w.store->error().c_str() : "");
  inform_exit_status(RC_CONNECT_FAILED);
}

std::shared_ptr<iri> charset_of(const std::string &name, bool convert_to_utf8)
{
  std::shared_ptr<iri> i = iri_new();
  i->uri_charset.reset();
  if (!name.empty())
    set_uri_encoding(*i, std::optional<std::string_view>(name), true);
  i->convert_to_utf8 = convert_to_utf8;
  return i;
}

// A child of start accepted by the crawler, as the frontier queues it.
frontier_entry child_entry(const queue_element &child, const std::string &start)
{
  frontier_entry e;
  e.url = child.url;
  e.start = start;
  e.depth = child.depth;
  e.html_allowed = child.html_allowed;
  e.css_allowed = child.css_allowed;
  if (child.referer)
    e.referer = *child.referer;
  if (child.charset) {
    if (child.charset->uri_charset)
      e.charset = *child.charset->uri_charset;
    e.convert_to_utf8 = child.charset->convert_to_utf8;
  }
  if (std::unique_ptr<url> u = url_parse(e.url, nullptr, false).url)
    e.host = host_key_of(*u);
  return e;
}

// The Crawl-delays this worker found in the robots files of the children's
// hosts, written to the shared state once per host.
void share_crawl_delays(worker &w, const std::vector<frontier_entry> &children)
{
  for (const frontier_entry &c : children) {
    if (c.host.empty() || w.delays_shared.contains(c.host))
      continue;
    std::unique_ptr<url> u = url_parse(c.url, nullptr, false).url;
    if (!u)
      continue;
    const robot_specs *specs = res_get_specs(u->host, u->port);
    if (!specs)
      continue;
    w.delays_shared.insert(c.host);
    if (specs->crawl_delay)
      (void)with_store(w, [&](frontier_store &s) {
        return s.set_crawl_delay(c.host, *specs->crawl_delay);
      });
  }
}

// The pause between two requests to one host that this worker asks the
// lease to keep (--wait and Crawl-delay hold between the requests of every
// worker); negative when nothing asks for one.
double turn_pause()
{
  if (opt.wait <= 0 && !opt.robots)
    return -1;
  return opt.randomwait ? (0.5 + random_float()) * opt.wait : opt.wait;
}

const url *start_of(worker &w, const std::string &text)
{
  auto found = w.starts.find(text);
  if (found != w.starts.end())
    return found->second.get();
  std::unique_ptr<url> u = url_parse(text, nullptr, false).url;
  const url *parsed = u.get();
  if (u)
    w.starts.emplace(text, std::move(u));
  return parsed;
}

// What the retrieval of a leased entry brings back to the worker's thread,
// which records it.
struct crawled_entry {
  lease_result lease;
  const url *start = nullptr; // the entry's start URL, parsed (null: it cannot be)
  result_code last = RC_OK;
  std::vector<frontier_entry> children; // accepted, in the order found
  std::string document_url;             // after the redirections
  long long bytes = 0;
  // The links were judged against a memory of this retrieval's own, not
  // the worker's: the ones the worker has seen are dropped when recorded.
  bool judged_alone = false;
  bool fetched = false; // false: left untouched, the worker was stopping
};

// Fetches the entry of job->lease (after its host's turn) and judges its
// links against seen. Runs on whichever thread retrieves it; touches
// nothing of the worker's.
void crawl_entry(crawled_entry &job, string_set &seen)
{
  const frontier_entry &e = job.lease.entry;
  if (!job.start) {
    logprintf(log_normal, _("%s: the crawl's start URL of this entry cannot be parsed.\n"),
              quote(e.start));
    job.last = RC_URL_INVALID;
    return;
  }
  if (job.lease.wait > 0) {
    DEBUGP(("Waiting %s seconds for the turn of %s.\n", print_decimal(job.lease.wait),
            e.host.c_str()));
    xsleep(job.lease.wait);
  }
  string_set_add(seen, e.url);
  const wgint bytes_before = downloaded_bytes_of_this_thread();
  const queue_element element{e.url,
                              e.referer.empty() ? nullptr
                                                : std::make_shared<const std::string>(e.referer),
                              charset_of(e.charset, e.convert_to_utf8), e.depth, e.html_allowed,
                              e.css_allowed};
  const crawl_sink sink = [&](const queue_element &child) {
    job.children.push_back(child_entry(child, e.start));
  };
  job.last = crawl_document(*job.start, element, seen, sink, &job.document_url);
  job.bytes = downloaded_bytes_of_this_thread() - bytes_before;
}

// The children of a retrieval that judged its links alone, less those the
// worker has queued or judged already; the rest are remembered.
void drop_seen_children(worker &w, crawled_entry &job)
{
  std::erase_if(job.children, [&](const frontier_entry &c) {
    if (string_set_contains(w.seen, c.url.c_str()))
      return true;
    string_set_add(w.seen, c.url);
    return false;
  });
}

// Records a retrieval on the worker's thread: the children it accepted are
// pushed before its result, so that nothing is lost if the worker dies
// between. False when the worker stops here (the store failed for good,
// or the document could not be finished).
bool record_crawled(worker &w, crawled_entry &job)
{
  const std::string &token = job.lease.token;
  if (job.judged_alone)
    drop_seen_children(w, job);
  // A redirection's target is fetched: links to it are not queued again.
  const std::string &fetched = job.document_url;
  if (!fetched.empty() && fetched != job.lease.entry.url) {
    string_set_add(w.seen, fetched);
    const frontier_rc marked =
        with_store(w, [&](frontier_store &s) { return s.mark_seen({fetched}); });
    if (marked != frontier_rc::ok) {
      say_store_failure(w, marked);
      w.held.remove(token);
      return false;
    }
  }
  long long added = 0;
  frontier_rc rc = with_store(w, [&](frontier_store &s) { return s.push(job.children, &added); });
  if (rc == frontier_rc::ok)
    share_crawl_delays(w, job.children);
  // A document this worker could not finish (interrupted, or not written
  // to its disk) is not a result: another worker gets it at once.
  if (rc == frontier_rc::ok &&
      ((interrupt_requested_p() && job.last != RC_OK) || job.last == RC_FILE_WRITE_FAILED)) {
    rc = with_store(w, [&](frontier_store &s) { return s.release(token); });
    w.held.remove(token);
    if (rc != frontier_rc::ok)
      say_store_failure(w, rc);
    return false;
  }
  bool owned = false;
  if (rc == frontier_rc::ok)
    rc = with_store(w, [&](frontier_store &s) {
      return s.ack(token, job.last != RC_OK, job.bytes, &owned);
    });
  w.held.remove(token);
  if (rc != frontier_rc::ok) {
    say_store_failure(w, rc);
    return false;
  }
  if (!owned)
    DEBUGP(("The lease of %s had run out: another worker may fetch it too.\n",
            shown_url(job.lease.entry.url).c_str()));
  return true;
}

// Crawls one leased entry on the worker's thread and records it.
bool crawl_leased(worker &w, const lease_result &l, result_code *last)
{
  crawled_entry job;
  job.lease = l;
  job.start = start_of(w, l.entry.start);
  crawl_entry(job, w.seen);
  *last = job.last;
  return record_crawled(w, job);
}

bool seed(worker &w, const std::vector<std::string> &urls)
{
  std::vector<frontier_entry> seeds;
  for (const std::string &text : urls) {
    std::unique_ptr<iri> i = iri_new();
    set_uri_encoding(*i, local_encoding(), true);
    url_parse_result parsed = url_parse(text, i.get(), true);
    if (!parsed.url) {
      logprintf(log_normal, "%s: %s.\n", mask_url_password(text).c_str(),
                url_error(text, parsed.error).c_str());
      inform_exit_status(RC_URL_INVALID);
      continue;
    }
    frontier_entry e;
    e.url = parsed.url->text;
    e.start = e.url;
    e.host = host_key_of(*parsed.url);
    e.depth = 0;
    e.html_allowed = true;
    if (std::optional<std::string_view> local = local_encoding())
      e.charset = *local;
    e.convert_to_utf8 = true;
    seeds.push_back(std::move(e));
  }
  long long added = 0;
  const frontier_rc rc = with_store(w, [&](frontier_store &s) { return s.push(seeds, &added); });
  if (rc != frontier_rc::ok) {
    say_store_failure(w, rc);
    return false;
  }
  if (!seeds.empty())
    logprintf(log_detail, _("Seeded the crawl %s with %lld new URLs of %lu.\n"),
              quote(w.where.name), added, static_cast<unsigned long>(seeds.size()));
  return true;
}

} // namespace

void frontier_start()
{
  options &settings = startup_options();
  std::string error;
  std::optional<frontier_address> where = parse_frontier_address(*settings.frontier, &error);
  if (!where)
    start_failure("--frontier=%s: %s.\n", mask_url_password(*settings.frontier), error);
  if (settings.convertlinks) {
    fprintf(stderr,
            _("%s: --frontier cannot convert links (-k): each worker saves only part of the "
              "crawl, and conversion needs all of it.\n"),
            exec_name);
    exit(1);
  }
  if (settings.input && url_valid_scheme(*settings.input)) {
    fprintf(stderr, _("%s: --frontier reads the seeds of -i from a local file, not a URL.\n"),
            exec_name);
    exit(1);
  }
  if (!settings.frontierstatus && !settings.recursive && !settings.pagerequisites) {
    fprintf(stderr, _("%s: --frontier crawls: give -r (or -p).\n"), exec_name);
    exit(1);
  }
  worker &w = the_worker();
  w.where = *where;
  w.lease = settings.frontierlease > 0 ? settings.frontierlease : 300;
  // The status is for scripts: its standard error stays quiet.
  w.store = frontier_store::open(w.where, &error, settings.frontierstatus);
  if (!w.store)
    start_failure("cannot reach Redis for --frontier at %s: %s.\n",
                  concat_strings(w.where.host, ":", std::to_string(w.where.port)), error);

  if (settings.frontierstatus) {
    frontier_counters c;
    if (w.store->counters(&c) != frontier_rc::ok)
      start_failure("--frontier-status: %s%s.\n", w.store->error(), "");
    printf("%s\n", frontier_counters_json(w.where.name, c).c_str());
    end_start(0);
  }

  bool created = false;
  std::string difference;
  if (w.store->adopt_settings(frontier_rule_settings(), &created, &difference) !=
      frontier_rc::ok)
    start_failure("--frontier: %s%s.\n", w.store->error(), "");
  if (!difference.empty()) {
    fprintf(stderr,
            _("%s: the crawl %s was started with other rules: the setting %s differs; give "
              "every worker the same settings.\n"),
            exec_name, quote_n(0, w.where.name), quote_n(1, difference));
    end_start(1);
  }
  if (w.store->new_worker_id(&w.id) != frontier_rc::ok)
    start_failure("--frontier: %s%s.\n", w.store->error(), "");
  if (settings.warcfile)
    settings.warcfile = frontier_worker_file(*settings.warcfile, w.where.name, w.id, false);
  if (settings.report && *settings.report != "-")
    settings.report = frontier_worker_file(*settings.report, w.where.name, w.id, true);
}

namespace {

// The seeds of -i: the URLs of a local list (or HTML file, with -F).
// False (the run fails) when the file cannot be read.
bool add_input_seeds(std::vector<std::string> &seeds)
{
  std::unique_ptr<iri> i = iri_new();
  set_uri_encoding(*i, local_encoding(), true);
  set_content_encoding(*i, local_encoding());
  const char *base = opt.base ? opt.base->c_str() : nullptr;
  std::unique_ptr<input_list_reader> list =
      open_input_list(opt.input->c_str(), opt.forcehtml, base, i.get());
  if (!list) {
    inform_exit_status(RC_FILE_OPEN_FAILED);
    return false;
  }
  const std::size_t before = seeds.size();
  while (std::optional<input_entry> entry = list->next())
    if (!entry->convert_only)
      seeds.push_back(std::move(entry->url));
  if (list->failed()) {
    inform_exit_status(RC_FILE_OPEN_FAILED);
    return false;
  }
  if (seeds.size() == before)
    logprintf(log_normal, _("No URLs found in %s.\n"), opt.input->c_str());
  return true;
}

// Leases the next entry; the entries this program did not write are
// recorded as failed on the way. False when the store failed for good.
bool next_lease(worker &w, lease_result *l)
{
  for (;;) {
    const double pause = turn_pause();
    const frontier_rc rc =
        with_store(w, [&](frontier_store &s) { return s.lease(w.lease, pause, l); });
    if (rc != frontier_rc::ok) {
      say_store_failure(w, rc);
      return false;
    }
    if (l->kind != lease_kind::unreadable)
      return true;
    logprintf(log_normal, _("The queue of the crawl %s holds an entry this program did not "
                            "write: recorded as failed.\n"),
              quote(w.where.name));
    bool owned = false;
    if (const frontier_rc acked =
            with_store(w, [&](frontier_store &s) { return s.ack(l->token, true, 0, &owned); });
        acked != frontier_rc::ok) {
      say_store_failure(w, acked);
      return false;
    }
  }
}

// How long a worker with nothing to lease stays: while other workers hold
// leases (their documents may bring links), and --frontier-idle seconds
// after the crawl was last seen busy.
class idle_wait {
public:
  // Work was seen just now.
  void busy()
  {
    busy_at_ = ptimer_measure(clock_.get());
    poll_ = 0.05;
  }
  // After a lease found nothing (waiting or finished): false when the
  // worker ends; else waits a growing while before the next look.
  [[nodiscard]] bool wait_more(lease_kind found)
  {
    const double now = ptimer_measure(clock_.get());
    if (found == lease_kind::waiting)
      busy_at_ = now;
    else if (now - busy_at_ >= opt.frontieridle)
      return false;
    xsleep(poll_);
    poll_ = std::min(poll_ * 2, max_poll_pause);
    return true;
  }

private:
  ptimer_ptr clock_ = ptimer_new();
  double busy_at_ = 0; // in seconds of clock_
  double poll_ = 0.05;
};

// Whether the worker takes more URLs.
bool worker_goes_on_p(result_code last)
{
  return !quota_exceeded_p() && last != RC_FILE_WRITE_FAILED && !interrupt_requested_p();
}

// One entry at a time, on the worker's thread. False when it stopped on a
// document it could not finish or on the store.
bool work_in_turn(worker &w)
{
  idle_wait idle;
  result_code last = RC_OK;
  while (worker_goes_on_p(last)) {
    lease_result l;
    if (!next_lease(w, &l))
      return false;
    if (l.kind == lease_kind::leased) {
      w.held.add(l.token);
      if (!crawl_leased(w, l, &last))
        return false;
      idle.busy();
      continue;
    }
    if (!idle.wait_more(l.kind))
      break;
  }
  return true;
}

// With --parallel: up to that many entries leased at once, each retrieved
// on a thread of a pool (at most --parallel-per-host at once against one
// host), and recorded on the worker's thread as it ends. A retrieval judges
// its links against a memory of its own; the worker's drops what it has
// seen when it records them.
// Owner: the worker's thread; the list of ended retrievals is shared with
// the pool's threads, under its lock.
class parallel_work {
public:
  explicit parallel_work(worker &w)
      : w_(w), pool_({.workers = opt.parallel, .per_host = opt.parallelperhost})
  {
  }

  // False when the store failed.
  bool run()
  {
    idle_wait idle;
    while (!w_.failed && !stopping_ && worker_goes_on_p(last_)) {
      lease_kind found = lease_kind::leased;
      if (!lease_more(&found))
        break;
      if (!running_.empty()) {
        record_ended();
        idle.busy();
        continue;
      }
      if (!idle.wait_more(found))
        break;
    }
    finish();
    return !w_.failed;
  }

private:
  using job_ptr = std::shared_ptr<crawled_entry>;

  // Leases entries until opt.parallel are running; *found: what the last
  // lease found when there were not enough. False when the store failed.
  bool lease_more(lease_kind *found)
  {
    while (running_.size() < static_cast<std::size_t>(opt.parallel)) {
      lease_result l;
      if (!next_lease(w_, &l))
        return false;
      if (l.kind != lease_kind::leased) {
        *found = l.kind;
        return true;
      }
      start(l);
    }
    return true;
  }

  void start(const lease_result &l)
  {
    w_.held.add(l.token);
    string_set_add(w_.seen, l.entry.url);
    auto job = std::make_shared<crawled_entry>();
    job->lease = l;
    job->start = start_of(w_, l.entry.start);
    job->judged_alone = true;
    running_.emplace(l.token, job);
    if (!pool_.submit(l.entry.host, [this, job] { retrieve(job); }))
      give_back(l.token); // interrupted
  }

  // On a thread of the pool.
  void retrieve(const job_ptr &job)
  {
    // Entries that waited for their host's bound after the worker began to
    // stop are given back untouched.
    if (!stopping_ && !quota_exceeded_p() && !interrupt_requested_p()) {
      string_set seen;
      crawl_entry(*job, seen);
      job->fetched = true;
    }
    std::lock_guard lock(mutex_);
    ended_.push_back(job);
    wake_.notify_one();
  }

  // Waits for retrievals to end (or an interrupt) and records them.
  void record_ended()
  {
    std::vector<job_ptr> ended;
    {
      std::unique_lock lock(mutex_);
      // The signal handler cannot notify a condition: the flag is looked
      // at between slices of the wait.
      while (ended_.empty() && !interrupt_requested_p())
        wake_.wait_for(lock, interrupt_poll);
      ended.swap(ended_);
    }
    for (const job_ptr &job : ended)
      record(*job);
  }

  void record(crawled_entry &job)
  {
    const std::string token = job.lease.token;
    if (!job.fetched) {
      give_back(token);
      return;
    }
    if (!w_.failed) {
      last_ = job.last;
      if (!record_crawled(w_, job))
        stopping_ = true;
    }
    running_.erase(token);
  }

  // An entry left unfetched goes back to the queue at once (when the store
  // still answers; else its lease runs out).
  void give_back(const std::string &token)
  {
    if (!w_.failed)
      if (const frontier_rc rc =
              with_store(w_, [&](frontier_store &s) { return s.release(token); });
          rc != frontier_rc::ok)
        say_store_failure(w_, rc);
    w_.held.remove(token);
    running_.erase(token);
  }

  // The retrievals under way end and are recorded; what the pool dropped
  // after an interrupt is given back.
  void finish()
  {
    stopping_ = true;
    pool_.wait_all();
    std::vector<job_ptr> ended;
    {
      std::lock_guard lock(mutex_);
      ended.swap(ended_);
    }
    for (const job_ptr &job : ended)
      record(*job);
    while (!running_.empty())
      give_back(running_.begin()->first);
  }

  static constexpr std::chrono::milliseconds interrupt_poll{100};

  worker &w_;
  result_code last_ = RC_OK;
  std::atomic<bool> stopping_ = false;
  // Leased and not yet recorded, by lease token. The map itself is the
  // worker's thread's; a retrieval only reads its own entry, which stays
  // until the retrieval is recorded.
  std::map<std::string, job_ptr> running_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<job_ptr> ended_;
  worker_pool pool_; // last: its threads end before the rest goes
};

void work(worker &w, std::vector<std::string> urls)
{
  if (opt.input && !add_input_seeds(urls))
    return;
  logprintf(log_detail, _("Worker %lld of the crawl %s.\n"), w.id, quote(w.where.name));
  if (!seed(w, urls))
    return;
  std::string error;
  std::unique_ptr<frontier_store> renewal = frontier_store::open(w.where, &error);
  if (!renewal) {
    logprintf(log_normal, _("Redis at %s:%d: %s\n"), w.where.host.c_str(), w.where.port,
              error.c_str());
    inform_exit_status(RC_CONNECT_FAILED);
    return;
  }
  lease_renewer renewer(std::move(renewal), w.lease, w.held);
  const bool ended = opt.parallel > 1 && !sequential_reason() ? parallel_work(w).run()
                                                              : work_in_turn(w);
  if (ended)
    logprintf(log_detail, _("Worker %lld of the crawl %s ends.\n"), w.id, quote(w.where.name));
}

} // namespace

void frontier_work(const std::vector<std::string> &urls)
{
  worker &w = the_worker();
  work(w, urls);
  // Closed while the descriptor layer is still there.
  w.store.reset();
}
