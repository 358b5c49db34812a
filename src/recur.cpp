#include "recur.h"

#include <libintl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "accept.h"
#include "batch.h"
#include "body.h"
#include "convert.h"
#include "decode.h"
#include "hash.h"
#include "host.h"
#include "html-url.h"
#include "init.h"
#include "iri.h"
#include "kelm.h"
#include "log.h"
#include "mirror-registry.h"
#include "parallel.h"
#include "report.h"
#include "res.h"
#include "retr.h"
#include "retry.h"
#include "runstate.h"
#include "spider.h"
#include "url.h"
#include "utils.h"

// ---- The queue

void url_queue::push(queue_element e)
{
  elements_.push_back(std::move(e));
  maxcount_ = std::max(maxcount_, count());
}

bool url_queue::pop(queue_element &e)
{
  if (elements_.empty())
    return false;
  e = std::move(elements_.front());
  elements_.pop_front();
  return true;
}

namespace {

// URLs in the trace never show a password.
std::string shown(const url &u)
{
  return url_string(u, url_auth_hide_password);
}

} // namespace

void url_enqueue(url_queue &queue, std::shared_ptr<const iri> charset, std::string_view url,
                 std::shared_ptr<const std::string> referer, int depth, bool html_allowed,
                 bool css_allowed)
{
  if (opt.debug) {
    const std::string text = shown_url(url);
    if (charset)
      DEBUGP(("[IRI Enqueuing %s with %s\n", quote_n(0, text),
              charset->uri_charset ? quote_n(1, *charset->uri_charset) : "None"));
    DEBUGP(("Enqueuing %s at depth %d\n", quote(text), depth));
  }
  queue.push(queue_element{url, std::move(referer), std::move(charset), depth, html_allowed,
                           css_allowed});
  DEBUGP(("Queue count %d, maxcount %d.\n", queue.count(), queue.maxcount()));
}

bool url_dequeue(url_queue &queue, queue_element &out)
{
  if (!queue.pop(out))
    return false;
  if (opt.debug)
    DEBUGP(("Dequeuing %s at depth %d\n", quote(shown_url(out.url)), out.depth));
  DEBUGP(("Queue count %d, maxcount %d.\n", queue.count(), queue.maxcount()));
  return true;
}

// ---- Judging links

namespace {

bool http_like_p(scheme_type s)
{
  return schemes_are_similar_p(s, scheme_http);
}

int directory_levels(const url &u)
{
  if (u.dir.empty())
    return 0;
  return 1 + static_cast<int>(std::count(u.dir.begin(), u.dir.end(), '/'));
}

// Links no crawl follows, whatever the settings: too long to be a real
// document's address, or nested deeper than any real site.
link_verdict bounds_verdict(const url &u)
{
  if (u.text.size() > crawl_max_url_length) {
    logprintf(log_normal, _("Not following a link of %lu bytes (the limit is %lu): %.80s...\n"),
              static_cast<unsigned long>(u.text.size()),
              static_cast<unsigned long>(crawl_max_url_length), shown(u).c_str());
    return link_verdict::url_too_long;
  }
  if (directory_levels(u) > crawl_max_dir_depth) {
    logprintf(log_normal, _("Not following %s: more than %d directory levels.\n"),
              quote(shown(u)), crawl_max_dir_depth);
    return link_verdict::too_many_directories;
  }
  return link_verdict::accepted;
}

// A crawl that starts at an FTP URL follows FTP links as if followftp were on.
link_verdict scheme_verdict(const urlpos &link, const url &u, const url &start)
{
  if (opt.httpsonly && u.scheme != scheme_https) {
    DEBUGP(("Not following non-HTTPS links.\n"));
    return link_verdict::not_https;
  }
  const bool follow_ftp = opt.followftp || start.scheme == scheme_ftp;
  if (!http_like_p(u.scheme) && !(u.scheme == scheme_ftp && follow_ftp)) {
    DEBUGP(("Not following non-HTTP schemes.\n"));
    return link_verdict::scheme;
  }
  if (http_like_p(u.scheme) && opt.relativeonly && !link.was_relative) {
    DEBUGP(("It doesn't really look like a relative link.\n"));
    return link_verdict::not_relative;
  }
  return link_verdict::accepted;
}

bool parent_dir_allowed_p(const urlpos &link, const url &u, const url &start)
{
  if (!opt.noparent || !schemes_are_similar_p(u.scheme, start.scheme) ||
      !ascii::equal_nocase(u.host, start.host))
    return true;
  if (u.scheme == start.scheme && u.port != start.port)
    return true;
  if (link.requisite && opt.pagerequisites)
    return true;
  if (subdir_p(start.dir.c_str(), u.dir.c_str()))
    return true;
  DEBUGP(("Going to \"%s\" would escape \"%s\" with no_parent on.\n", u.dir.c_str(),
          start.dir.c_str()));
  return false;
}

// A page the lists reject is still fetched while it may lead further; the
// crawl removes it once its links are taken.
bool name_allowed_p(const url &u, int depth)
{
  if (u.file.empty())
    return true;
  const bool may_lead_further =
      opt.reclevel == -1 || depth < opt.reclevel - 1 || opt.pagerequisites;
  if (has_html_suffix_p(u.file.c_str()) && may_lead_further)
    return true;
  if (acceptable(u.file.c_str()))
    return true;
  DEBUGP(("%s (%s) does not match acc/rej rules.\n", shown(u).c_str(), u.file.c_str()));
  report_not_fetched(u.text, "rejected", nullptr, depth + 1);
  return false;
}

link_verdict lists_verdict(const urlpos &link, const url &u, const url &start, int depth)
{
  if (!accept_domain(&u)) {
    DEBUGP(("The domain was not accepted.\n"));
    return link_verdict::domain;
  }
  if (!parent_dir_allowed_p(link, u, start))
    return link_verdict::parent_directory;
  if ((!opt.includedirectories.empty() || !opt.excludedirectories.empty()) &&
      !accdir(u.dir.c_str())) {
    DEBUGP(("%s (%s) is excluded/not-included.\n", shown(u).c_str(), u.dir.c_str()));
    return link_verdict::directory_list;
  }
  if (!accept_url(u.text.c_str())) {
    DEBUGP(("%s is excluded/not-included through regex.\n", shown(u).c_str()));
    return link_verdict::regex;
  }
  return name_allowed_p(u, depth) ? link_verdict::accepted : link_verdict::accept_reject_list;
}

void remove_fetched_file(const std::string &file)
{
  logprintf(log_detail, _("Removing %s.\n"), file.c_str());
  if (unlink(file.c_str()) != 0)
    logprintf(log_normal, "unlink: %s\n", strerror(errno));
}

// Whether the crawl's retrievals run on several workers at once.
bool parallel_crawl_p()
{
  return opt.parallel > 1 && !sequential_reason();
}

// The pause between the starts of two requests to u's host when several
// run at once: its robots file's Crawl-delay, or the wait setting's pause
// when longer (with random waits, drawn afresh for each request).
double parallel_pause(const url &u)
{
  double pause = opt.randomwait ? (0.5 + random_float()) * opt.wait : opt.wait;
  if (opt.robots && http_like_p(u.scheme))
    if (const robot_specs *specs = res_get_specs(u.host, u.port); specs && specs->crawl_delay)
      pause = std::max(pause, *specs->crawl_delay);
  return pause;
}

// A request to u's host has ended: a sequential crawl counts the host's
// pause from here. A parallel one counts it from the start of each
// request, when a worker takes the host's turn (keep_crawl_delay), so that
// no two requests to one host start closer together than its pause.
void note_contact(const url &u)
{
  if (!parallel_crawl_p())
    run_pacer().note(pool_host_key(u));
}

// The rules of a host whose robots file was fetched, as the fetch came out,
// with what the user is told once per host.
std::unique_ptr<robot_specs> rules_fetched(const url &u, const robots_fetch &got)
{
  if (got.answer == robots_answer::absent)
    return res_parse("");
  if (got.answer == robots_answer::unreachable) {
    logprintf(log_normal,
              _("Nothing will be fetched from %s: its robots.txt could not be read (%s).\n"),
              pool_host_key(u).c_str(), got.why.c_str());
    return res_disallow_all();
  }
  if (got.cut)
    logprintf(log_normal,
              _("robots.txt of %s is longer than %lu bytes: only its lines within them count.\n"),
              pool_host_key(u).c_str(), static_cast<unsigned long>(robots_max_size));
  std::unique_ptr<robot_specs> specs = got.contents
                                            ? res_parse_saved(*got.contents, got.cut)
                                            : res_parse_from_file(got.file->c_str(), got.cut);
  if (opt.deleteafter || opt.spider)
    remove_fetched_file(*got.file);
  // A file that cannot be read back allows everything, once.
  if (!specs)
    return res_parse("");
  if (specs->crawl_delay)
    logprintf(log_normal, _("Waiting %s seconds between requests to %s, as its robots.txt asks.\n"),
              print_decimal(*specs->crawl_delay), pool_host_key(u).c_str());
  return specs;
}

// The host's rules, fetched and cached on first use. A robots file that
// is missing allows everything, one that cannot be read forbids
// everything; neither is asked for again.
const robot_specs *robots_for(const url &u, const url &start, const iri *i)
{
  // Workers asking for the same host meanwhile wait for this one fetch.
  return res_specs_once(u.host, u.port, [&] {
    if (parallel_crawl_p())
      run_pacer().take_turn(pool_host_key(u), parallel_pause(u));
    const robots_fetch got = res_retrieve_file(u.text, i, &start);
    note_contact(u);
    return rules_fetched(u, got);
  });
}

// Waits, before a request to u's host, for what is left of the pause its
// robots file asks for; the wait setting's own pause, which comes anyway,
// counts towards it. With several workers, waits for the host's turn
// (parallel_pause), whichever worker asked the host last.
void keep_crawl_delay(const url &u)
{
  if (parallel_crawl_p()) {
    run_pacer().take_turn(pool_host_key(u), parallel_pause(u));
    return;
  }
  if (!opt.robots || !http_like_p(u.scheme))
    return;
  const robot_specs *specs = res_get_specs(u.host, u.port);
  if (!specs || !specs->crawl_delay)
    return;
  const double since = run_pacer().since_last(pool_host_key(u));
  if (since < 0)
    return;
  const double coming = opt.randomwait ? opt.wait / 2 : opt.wait;
  const double left = *specs->crawl_delay - since - coming;
  if (left > 0) {
    DEBUGP(("Waiting %s seconds more for the Crawl-delay of %s.\n", print_decimal(left),
            pool_host_key(u).c_str()));
    xsleep(left);
  }
}

bool robots_allow_p(const url &u, const url &start, string_set &blacklist, const iri *i)
{
  if (!opt.robots || !http_like_p(u.scheme))
    return true;
  if (res_match_path(robots_for(u, start, i), res_url_path(u)))
    return true;
  DEBUGP(("Not following %s because robots.txt forbids it.\n", shown(u).c_str()));
  string_set_add(blacklist, u.text);
  return false;
}

// The rules in their order; the first that refuses speaks.
link_verdict judge_link(const urlpos &link, const url &parent, int depth, const url &start,
                        string_set &blacklist, const iri *i)
{
  const std::string text = link.url();
  if (string_set_contains(blacklist, text.c_str())) {
    if (opt.spider)
      DEBUGP(("download_child_p: parent->url is: %s\n", quote(shown(parent))));
    DEBUGP(("Already on the black list.\n"));
    return link_verdict::already_seen;
  }
  // Links keep their URL as text: most of a site's links are known
  // already, and only the others are parsed, one at a time.
  const std::unique_ptr<url> parsed = url_parse(text, nullptr, false).url;
  if (!parsed)
    return link_verdict::unparsable;
  const url &u = *parsed;
  if (link_verdict v = bounds_verdict(u); v != link_verdict::accepted)
    return v;
  if (link_verdict v = scheme_verdict(link, u, start); v != link_verdict::accepted)
    return v;
  if (link_verdict v = lists_verdict(link, u, start, depth); v != link_verdict::accepted)
    return v;
  if (schemes_are_similar_p(u.scheme, parent.scheme) && !opt.spanhosts &&
      !ascii::equal_nocase(u.host, parent.host)) {
    DEBUGP(("This is not the same hostname as the parent's (%s and %s).\n", u.host.c_str(),
            parent.host.c_str()));
    return link_verdict::other_host;
  }
  if (robots_allow_p(u, start, blacklist, i))
    return link_verdict::accepted;
  report_not_fetched(u.text, "robots", parent.text.c_str(), depth + 1);
  return link_verdict::robots;
}

} // namespace

link_verdict judge_child_link(const urlpos &link, const url &parent, int depth, const url &start,
                              string_set &blacklist, const iri *i)
{
  DEBUGP(("Deciding whether to enqueue \"%s\".\n", shown_url(link.url()).c_str()));
  if (opt.spider)
    visited_url(link.url(), url_string(parent, url_auth_hide_password));
  const link_verdict verdict = judge_link(link, parent, depth, start, blacklist, i);
  if (verdict == link_verdict::accepted)
    DEBUGP(("Decided to load it.\n"));
  else
    DEBUGP(("Decided NOT to load it.\n"));
  return verdict;
}

link_verdict judge_redirection(const char *redirected, const url &requested, int depth,
                               const url &start, string_set &blacklist, const iri *i)
{
  const std::unique_ptr<url> u = url_parse(redirected, nullptr, false).url;
  if (!u) {
    DEBUGP(("Redirection \"%s\" failed the test.\n", redirected));
    return link_verdict::unparsable;
  }
  urlpos wrapper;
  wrapper.url_data = u->text.c_str();
  const link_verdict verdict = judge_child_link(wrapper, requested, depth, start, blacklist, i);
  if (verdict != link_verdict::accepted)
    DEBUGP(("Redirection \"%s\" failed the test.\n", shown(*u).c_str()));
  return verdict;
}

// ---- The crawl

namespace {

// A redirection that robots exclusion refused while a URL was fetched.
struct refused_redirection {
  std::string target;
  std::string from; // shown without password
  int depth = 0;
};

// What the crawl decided about one dequeued URL.
struct document {
  std::optional<std::string> file;
  // The file's contents kept while it was saved (nullopt: read the file).
  std::optional<std::string> contents;
  std::string url; // after any redirection
  // url parsed, when it was parsed already in a way its text would be
  // again (null: parse it for the links).
  std::unique_ptr<::url> parsed;
  bool descend = false;
  bool is_css = false;
  bool leaf_requisites = false;
  std::optional<result_code> status; // of the retrieval; none when reused
  // When the retrieval was redirected: the URL asked for, whose rules the
  // final URL is judged by before its links are taken.
  std::unique_ptr<::url> requested;
  // Refused redirections, noted in the crawl when the document is
  // committed (parallel crawls: a worker does not touch the blacklist).
  std::vector<refused_redirection> refused;
};

// Which worker requests which URL in a parallel crawl, so that each URL is
// requested as a sequential crawl would request it: a queued URL that
// another worker is fetching under a redirection waits for that fetch and
// reuses its file, a redirection to a queued URL a later element fetched
// already reuses that fetch, and two workers never fetch one URL (and
// write one file) at once. Elements whose URLs may share a local name
// are fetched one after the other in queue order, so that each gets the
// name (or the numbered one) it gets one at a time. Elements are numbered
// in queue order; a worker waiting here holds no claim and waits only for
// earlier elements' names, so waits cannot go round in a circle.
// Owner: the crawl; thread-safe, each function takes the table's lock.
class url_claims {
public:
  // Element index, whose URL may be saved under name_key, was dispatched.
  void dispatched(const std::string &name_key, unsigned long index)
  {
    std::lock_guard lock(mutex_);
    names_[name_key].insert(index);
    name_of_[index] = name_key;
  }

  // Before element index fetches its own URL (borrowed from the crawl's
  // blacklist): waits while an earlier element that may take its local
  // name has not ended, and while another element requests the URL; then,
  // unless reuse (called under the lock) finds its document saved
  // already, marks it requested by index. Whether to fetch it.
  [[nodiscard]] bool start(std::string_view text, unsigned long index,
                           const std::function<bool()> &reuse)
  {
    std::unique_lock lock(mutex_);
    const std::string key(text);
    const std::set<unsigned long> &same_name = names_[name_of_[index]];
    released_.wait(lock, [&] {
      return *same_name.begin() == index && !requesting_.contains(key);
    });
    if (reuse())
      return false;
    claim(key, index);
    fetched_.emplace(text, index);
    return true;
  }

  // Before element index, asked for given, follows a redirection to
  // target: waits while another element requests target. False when a
  // later element fetched target and saved it: that file is the one a
  // sequential crawl saves here, and the redirection is registered as
  // if it had been followed. Else marks target requested by index.
  [[nodiscard]] bool hop(std::string_view given, const std::string &target, unsigned long index)
  {
    std::unique_lock lock(mutex_);
    release(index);
    released_.wait(lock, [&] { return !requesting_.contains(target); });
    auto later = fetched_.find(target);
    if (later != fetched_.end() && later->second > index && registry_url_file(target.c_str())) {
      if (!opt.spider && given != target)
        register_redirection(std::string(given).c_str(), target.c_str());
      return false;
    }
    claim(target, index);
    return true;
  }

  // Element index has ended (fetched, reused or left).
  void end(unsigned long index)
  {
    std::lock_guard lock(mutex_);
    release(index);
    auto name = name_of_.find(index);
    if (name == name_of_.end())
      return;
    auto same = names_.find(name->second);
    same->second.erase(index);
    if (same->second.empty())
      names_.erase(same);
    name_of_.erase(name);
    released_.notify_all();
  }

private:
  void claim(const std::string &text, unsigned long index)
  {
    requesting_.emplace(text, index);
    current_[index] = text;
  }
  void release(unsigned long index)
  {
    auto it = current_.find(index);
    if (it == current_.end())
      return;
    requesting_.erase(it->second);
    current_.erase(it);
    released_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_map<std::string, unsigned long> requesting_; // URL -> element
  std::unordered_map<unsigned long, std::string> current_;    // element -> URL
  // The URLs of elements that fetched their own (borrowed from the
  // blacklist), with their numbers.
  std::unordered_map<std::string_view, unsigned long> fetched_;
  // Elements dispatched and not ended, by local-name key.
  std::unordered_map<std::string, std::set<unsigned long>> names_;
  std::unordered_map<unsigned long, std::string> name_of_;
};

struct crawl {
  const url *start = nullptr;
  string_set blacklist;
  url_queue queue;
  result_code last = RC_OK;
  url_claims claims; // parallel crawls only
  // When set, accepted links go here instead of to the queue, and the
  // URL of the document last crawled (after its redirections) is kept.
  const crawl_sink *sink = nullptr;
  std::string document_url;

  // The blacklist's own copy of text, which queue elements borrow.
  std::string_view remember(const char *text)
  {
    string_set_add(blacklist, text);
    return blacklist.map().find_entry(text)->key;
  }
};

// A document saved earlier in the run (by another start URL, or under
// another URL) is parsed again from its file instead of being fetched.
bool reuse_registered(const queue_element &e, document &doc)
{
  const std::string key(e.url);
  const char *file = registry_url_file(key.c_str());
  if (!file)
    return false;
  DEBUGP(("Already downloaded \"%s\", reusing it from \"%s\".\n", shown_url(e.url).c_str(), file));
  doc.file = file;
  doc.url = key;
  if (e.css_allowed && registry_css_p(file)) {
    doc.descend = true;
    doc.is_css = true;
  } else if (e.html_allowed && registry_html_p(file)) {
    doc.descend = true;
  }
  return true;
}

// A redirection met while a link is retrieved: its target is fetched only
// when the target host's robots file allows it, and after that host's
// Crawl-delay.
// What the crawl notes of a refused redirection: the target is not asked
// for again, and the report says why.
void note_refusal(crawl &c, const refused_redirection &r)
{
  string_set_add(c.blacklist, r.target);
  report_not_fetched(r.target, "robots", r.from.c_str(), r.depth);
}

bool redirection_allowed_p(crawl &c, document &doc, int depth, const url &from,
                           const url &target, const iri &charset)
{
  note_contact(from);
  if (opt.robots && http_like_p(target.scheme) &&
      !res_match_path(robots_for(target, *c.start, &charset), res_url_path(target))) {
    logprintf(log_detail, _("Not following the redirection to %s: robots.txt forbids it.\n"),
              quote(shown(target)));
    refused_redirection r{target.text, shown(from), depth};
    if (parallel_crawl_p())
      doc.refused.push_back(std::move(r));
    else
      note_refusal(c, r);
    return false;
  }
  keep_crawl_delay(target);
  return true;
}

// The host that answered last: the requested one, or the redirection's.
void note_final_contact(const url &requested, const std::optional<std::string> &redirected)
{
  if (!redirected) {
    note_contact(requested);
    return;
  }
  if (std::unique_ptr<url> final = url_parse(*redirected, nullptr, false).url)
    note_contact(*final);
}

void fetch(crawl &c, const queue_element &e, unsigned long index, iri &charset, document &doc)
{
  const std::string text(e.url);
  doc.url = text;
  url_parse_result parsed = url_parse(text, &charset, false);
  if (!parsed.url) {
    logprintf(log_normal, "%s: %s.\n", shown_url(text).c_str(), url_error(text, parsed.error).c_str());
    inform_exit_status(RC_URL_INVALID);
    return;
  }
  std::unique_ptr<url> u = std::move(parsed.url);
  // The credentials of the settings go to the origin the user named alone,
  // whichever page links where.
  std::function<bool(const url &, const url &)> before_redirection;
  if (e.depth > 0)
    before_redirection = [&](const url &from, const url &target) {
      if (!redirection_allowed_p(c, doc, e.depth, from, target, charset))
        return false;
      return !parallel_crawl_p() || c.claims.hop(e.url, target.text, index);
    };
  keep_crawl_delay(*u);
  // A page that may be parsed is kept in memory as it is saved, so that
  // its links are taken without reading the file back. The copy comes
  // back in the result: whatever is fetched before the links are taken
  // (robots files of a redirection's host) cannot touch it.
  retrieval_result r = retrieve({.u = u.get(),
                                 .given_text = text.c_str(),
                                 .referrer = e.referer ? e.referer->c_str() : nullptr,
                                 .depth = e.depth,
                                 .charset = &charset,
                                 .record_status = true,
                                 .keep_copy = e.html_allowed,
                                 .credentials_origin = c.start,
                                 .before_redirection = std::move(before_redirection)});
  doc.status = r.status;
  doc.file = std::move(r.file);
  std::optional<std::string> &redirected = r.final_url;
  note_final_contact(*u, redirected);
  const bool saved = doc.file && r.status == RC_OK && r.retrieved;
  if (saved && e.html_allowed && r.html) {
    doc.descend = true;
    doc.contents = std::move(r.copy);
  }
  // Second, so that a style sheet served as HTML is still read as CSS. A
  // spider asks only for HTML bodies: a style sheet it checked has none.
  if (saved && (r.css || e.css_allowed) && (!opt.spider || doc.descend)) {
    doc.descend = true;
    doc.is_css = true;
  }
  if (redirected) {
    doc.url = std::move(*redirected);
    doc.requested = std::move(u);
  } else {
    doc.url = u->text;
    // ASCII without escapes has nothing for the charset record to change:
    // parsed again without it, the text would give this very record (which
    // the HTTP client only reads).
    if (http_like_p(u->scheme) && u->text == text && !ascii::has_non_ascii(text) &&
        text.find('%') == std::string::npos)
      doc.parsed = std::move(u);
  }
}

// The links of a redirection's target are followed only when the target
// passes the rules as a link of the URL asked for.
void judge_redirected(crawl &c, const queue_element &e, document &doc, iri &charset)
{
  if (doc.requested && doc.descend &&
      judge_redirection(doc.url.c_str(), *doc.requested, e.depth, *c.start, c.blacklist,
                        &charset) != link_verdict::accepted)
    doc.descend = false;
}

void apply_depth_limit(const queue_element &e, document &doc)
{
  if (!doc.descend || opt.reclevel == -1 || e.depth < opt.reclevel)
    return;
  // One and two levels past the limit give the requisites of the last
  // pages: their images and style sheets, and the images of their frames.
  if (opt.pagerequisites && (e.depth == opt.reclevel || e.depth == opt.reclevel + 1)) {
    doc.leaf_requisites = true;
    return;
  }
  DEBUGP(("Not descending further; at depth %d, max. %d.\n", e.depth, opt.reclevel));
  doc.descend = false;
}

// A page saved as the server sent it (encoded) and not kept in memory:
// its document decoded from the file, under the same bound as a body;
// false (logged) when it cannot be, and then it gives no links.
bool decode_saved_page(const char *file, std::span<const content_coding> codings,
                       std::string *decoded)
{
  const wgint bound = max_decoded_size(opt.maxdecodedsize, file_size(file));
  int read_errno = 0;
  const decode_status ds = decode_file(file, codings, bound, decoded, &read_errno);
  if (ds == decode_status::ok)
    return true;
  if (ds == decode_status::too_large)
    logprintf(log_normal,
              _("%s decodes to more than %s bytes (--max-decoded-size): its links are not "
                "read.\n"),
              quote(file), number_to_static_string(bound));
  else if (read_errno != 0)
    logprintf(log_normal, "%s: %s\n", file, strerror(read_errno));
  else
    logprintf(log_normal, _("Cannot decode %s (Content-Encoding): %s.\n"), quote(file),
              decode_status_text(ds));
  decoded->clear();
  return false;
}

link_list extract_links(const document &doc, iri &charset)
{
  // A page an earlier run converted and this one kept has its links, as
  // the server wrote them, in its backup.
  const char *original = registry_original(doc.file->c_str());
  const char *read = original ? original : doc.file->c_str();
  // Without a backup, the registry the earlier run left maps the local
  // names of a converted page back to their URLs.
  const bool converted = !doc.contents && !original && earlier_converted_p(doc.file->c_str());
  std::string decoded;
  const std::string *contents = doc.contents ? &*doc.contents : nullptr;
  if (!contents && !original)
    if (const std::vector<content_coding> *codings = registry_saved_encoding(read)) {
      if (!decode_saved_page(read, *codings, &decoded))
        return nullptr;
      contents = &decoded;
    }
  if (doc.is_css)
    return contents    ? get_urls_css_saved(doc.file->c_str(), *contents, doc.url.c_str())
           : converted ? get_urls_converted(read, doc.url.c_str(), true, nullptr, nullptr)
                       : get_urls_css_file(read, doc.url.c_str());
  bool nofollow = false;
  link_list links =
      contents ? get_urls_html_saved(doc.file->c_str(), *contents, doc.url.c_str(),
                                         &nofollow, &charset)
      : converted  ? get_urls_converted(read, doc.url.c_str(), false, &nofollow, &charset)
                   : get_urls_html(read, doc.url.c_str(), &nofollow, &charset);
  if (opt.robots && nofollow)
    return nullptr;
  return links;
}

void queue_links(crawl &c, const queue_element &e, const document &doc, iri &charset)
{
  link_list links = extract_links(doc, charset);
  if (!links)
    return;
  std::unique_ptr<url> reparsed;
  const url *parent = doc.parsed.get();
  if (!parent) {
    reparsed = url_parse(doc.url, nullptr, false).url;
    parent = reparsed.get();
  }
  if (!parent)
    return;
  // Children get the referer without credentials, and the charset this
  // document declared.
  auto referer = std::make_shared<const std::string>(
      parent->user ? url_string(*parent, url_auth_hide) : parent->text);
  auto child_charset = std::shared_ptr<iri>(iri_new());
  child_charset->uri_charset.reset();
  if (charset.content_charset)
    set_uri_encoding(*child_charset, std::optional<std::string_view>(*charset.content_charset),
                     true);
  child_charset->convert_to_utf8 = false;
  std::shared_ptr<const iri> shared_charset = child_charset;

  for (const urlpos *link = links.get(); link; link = link->next.get()) {
    if (link->convert_only || (doc.leaf_requisites && !link->requisite))
      continue;
    if (judge_child_link(*link, *parent, e.depth, *c.start, c.blacklist, &charset) !=
        link_verdict::accepted)
      continue;
    if (c.sink) {
      (*c.sink)({c.remember(link->url().c_str()), referer, shared_charset, e.depth + 1,
                 link->expect_html != 0, link->expect_css != 0});
      continue;
    }
    url_enqueue(c.queue, shared_charset, c.remember(link->url().c_str()), referer, e.depth + 1,
                link->expect_html, link->expect_css);
  }
}

void remove_if_unwanted(const document &doc)
{
  if (!doc.file)
    return;
  const char *why = nullptr;
  if (opt.deleteafter)
    why = "--delete-after";
  else if (opt.spider)
    why = "--spider";
  else if (!acceptable(doc.file->c_str()))
    why = "recursive rejection criteria";
  // Asked of the file system only when there is a reason to remove it.
  if (!why || !file_exists_p(doc.file->c_str()))
    return;
  DEBUGP(("Removing file due to %s in recursive_retrieve():\n", why));
  if (opt.deleteafter || opt.spider)
    logprintf(log_detail, _("Removing %s.\n"), doc.file->c_str());
  else
    logprintf(log_detail, _("Removing %s since it should be rejected.\n"), doc.file->c_str());
  if (unlink(doc.file->c_str()) != 0)
    logprintf(log_normal, "unlink: %s\n", strerror(errno));
  logputs(log_detail, "\n");
  register_delete_file(doc.file->c_str());
}

// The step after the fetch, in queue order on the crawl's thread: what the fetch
// means for the crawl, and the links taken from the document.
void commit_step(crawl &c, const queue_element &e, document &doc, iri &charset)
{
  for (const refused_redirection &r : doc.refused)
    note_refusal(c, r);
  if (doc.status)
    c.last = *doc.status;
  judge_redirected(c, e, doc, charset);
  apply_depth_limit(e, doc);
  if (doc.descend)
    queue_links(c, e, doc, charset);
  remove_if_unwanted(doc);
}

void crawl_one(crawl &c, const queue_element &e)
{
  document doc;
  // The retrieval updates its charset record; the queued one is shared.
  std::unique_ptr<iri> charset = e.charset ? iri_dup(*e.charset) : iri_new();
  if (!reuse_registered(e, doc))
    fetch(c, e, 0, *charset, doc);
  commit_step(c, e, doc, *charset);
  if (c.sink)
    c.document_url = std::move(doc.url);
}

// Whether a crawl goes on to its next URL.
bool crawl_goes_on_p(const crawl &c)
{
  return !quota_exceeded_p() && c.last != RC_FILE_WRITE_FAILED && !interrupt_requested_p();
}

// Elements dispatched ahead of the oldest one not yet committed, per
// worker: enough to keep every worker busy while one element is slow.
constexpr int crawl_window_per_worker = 4;

// One element of a parallel crawl, from its dispatch to its commit.
struct crawl_slot {
  queue_element e;
  unsigned long index = 0;
  std::unique_ptr<iri> charset;
  document doc;
  bool skipped = false; // the crawl was stopping when a worker took it
  bool fetched = false; // under the parallel crawl's lock
};

// The crawl with its queue's elements fetched by a pool of workers and
// committed one by one in queue order on the crawl's thread: the queue,
// the blacklist and each URL's depth and referer are a sequential
// crawl's, whichever fetch ends first.
class parallel_crawl {
public:
  explicit parallel_crawl(crawl &c)
      : c_(c), window_(static_cast<std::size_t>(crawl_window_per_worker) * opt.parallel),
        pool_({.workers = opt.parallel, .per_host = opt.parallelperhost, .max_pending = window_})
  {
  }

  void run()
  {
    for (;;) {
      dispatch();
      if (slots_.empty())
        break;
      if (!wait_for_oldest()) {
        // Interrupted: the pool drops what has not started.
        pool_.wait_all();
        break;
      }
      commit_oldest();
    }
    pool_.wait_all();
    while (!slots_.empty() && slots_.front()->fetched)
      commit_oldest();
    // Elements in flight when a write failed were committed after it.
    if (stopping_)
      c_.last = RC_FILE_WRITE_FAILED;
  }

private:
  // Queued elements handed to the pool in queue order, up to the window.
  void dispatch()
  {
    queue_element e;
    while (slots_.size() < window_ && crawl_goes_on_p(c_) && url_dequeue(c_.queue, e)) {
      auto slot = std::make_unique<crawl_slot>();
      slot->e = std::move(e);
      slot->index = next_index_++;
      slot->charset = slot->e.charset ? iri_dup(*slot->e.charset) : iri_new();
      const std::unique_ptr<url> parsed =
          url_parse(std::string(slot->e.url), nullptr, false).url;
      crawl_slot &s = *slot;
      slots_.push_back(std::move(slot));
      c_.claims.dispatched(parsed ? local_name_key(*parsed) : std::string(), s.index);
      if (!pool_.submit(parsed ? pool_host_key(*parsed) : std::string(), [this, &s] { work(s); })) {
        s.skipped = true;
        c_.claims.end(s.index);
        s.fetched = true;
      }
    }
  }

  // On a worker: the element's document reused or fetched.
  void work(crawl_slot &s)
  {
    // Elements taken after the crawl began to stop are left, as a
    // sequential crawl would not have dequeued them.
    if (stopping_ || quota_exceeded_p() || interrupt_requested_p())
      s.skipped = true;
    else if (c_.claims.start(s.e.url, s.index, [&s] { return reuse_registered(s.e, s.doc); }))
      fetch(c_, s.e, s.index, *s.charset, s.doc);
    c_.claims.end(s.index);
    {
      std::lock_guard guard(lock_);
      s.fetched = true;
    }
    fetched_.notify_all();
  }

  // False when the run was interrupted first. A signal does not wake the
  // condition: it is looked at between short waits.
  bool wait_for_oldest()
  {
    const crawl_slot &oldest = *slots_.front();
    std::unique_lock guard(lock_);
    while (!fetched_.wait_for(guard, interrupt_poll, [&] { return oldest.fetched; }))
      if (interrupt_requested_p())
        return false;
    return true;
  }

  void commit_oldest()
  {
    crawl_slot &oldest = *slots_.front();
    if (!oldest.skipped)
      commit_step(c_, oldest.e, oldest.doc, *oldest.charset);
    if (c_.last == RC_FILE_WRITE_FAILED)
      stopping_ = true;
    slots_.pop_front();
  }

  static constexpr std::chrono::milliseconds interrupt_poll{100};

  crawl &c_;
  const std::size_t window_;
  std::mutex lock_;
  std::condition_variable fetched_;
  std::atomic<bool> stopping_ = false; // a write failed: no more fetches
  std::deque<std::unique_ptr<crawl_slot>> slots_; // dispatched, not committed
  unsigned long next_index_ = 0;
  worker_pool pool_; // last: its workers end before the rest goes
};

std::shared_ptr<const iri> start_charset(const iri *i)
{
  if (i)
    return iri_dup(*i);
  std::shared_ptr<iri> fresh = iri_new();
  set_uri_encoding(*fresh, local_encoding(), true);
  fresh->convert_to_utf8 = true;
  return fresh;
}

} // namespace

result_code retrieve_tree(const url *start_url, const iri *i)
{
  crawl c;
  c.start = start_url;
  url_enqueue(c.queue, start_charset(i), c.remember(start_url->text.c_str()), nullptr, 0, true, false);

  if (parallel_crawl_p()) {
    parallel_crawl(c).run();
  } else {
    queue_element e;
    while (crawl_goes_on_p(c) && url_dequeue(c.queue, e))
      crawl_one(c, e);
  }
  if (interrupt_requested_p())
    return RC_INTERRUPTED;

  if (quota_exceeded_p())
    return RC_QUOTA_EXCEEDED;
  return c.last == RC_FILE_WRITE_FAILED ? RC_FILE_WRITE_FAILED : RC_OK;
}

result_code crawl_document(const url &start, const queue_element &e, string_set &blacklist,
                           const crawl_sink &sink, std::string *document_url)
{
  crawl c;
  c.start = &start;
  c.sink = &sink;
  // The worker's memory of seen URLs lives across its documents: lent to
  // this step and handed back.
  c.blacklist = std::move(blacklist);
  crawl_one(c, e);
  blacklist = std::move(c.blacklist);
  if (document_url)
    *document_url = std::move(c.document_url);
  return c.last;
}

bool crawled_p(const url *u)
{
  return (opt.recursive || opt.pagerequisites) &&
         (u->scheme != scheme_ftp || url_uses_proxy(u));
}

