// The recursive crawler: a breadth-first walk from one start URL in which
// every retrieved HTML or CSS document is scanned for links, each link is
// judged by a fixed sequence of rules, and accepted links are queued one
// level deeper.
//   result_code rc = retrieve_tree(start.get(), start_iri.get());
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "exits.h"

struct url;
struct iri;
struct urlpos;
class string_set;

// Longest URL a crawl follows and most directory levels a followed link may
// have: a site that generates ever longer links (calendars, repeated path
// elements) must not exhaust memory or the file system.
inline constexpr std::size_t crawl_max_url_length = 8 * 1024;
inline constexpr int crawl_max_dir_depth = 64;

// One pending URL. The URL text is borrowed from the crawl's blacklist,
// which holds every queued URL and outlives the queue; siblings share one
// referer and one charset record.
struct queue_element {
  std::string_view url;
  std::shared_ptr<const std::string> referer; // null: none
  std::shared_ptr<const iri> charset;         // null: none
  int depth = 0;
  bool html_allowed = false;
  bool css_allowed = false;
};

// First in, first out, with the debug trace of every move.
class url_queue {
public:
  [[nodiscard]] int count() const { return static_cast<int>(elements_.size()); }
  [[nodiscard]] int maxcount() const { return maxcount_; }
  void push(queue_element e);
  [[nodiscard]] bool pop(queue_element &e);

private:
  std::deque<queue_element> elements_;
  int maxcount_ = 0;
};

// Queues url (borrowed; it must outlive its element) at depth.
void url_enqueue(url_queue &queue, std::shared_ptr<const iri> charset, std::string_view url,
                 std::shared_ptr<const std::string> referer, int depth, bool html_allowed,
                 bool css_allowed);
// False when the queue is empty.
[[nodiscard]] bool url_dequeue(url_queue &queue, queue_element &out);

// Crawls from start_url (i: its charsets, may be null); a crawl from an FTP
// URL follows FTP links as with followftp. RC_QUOTA_EXCEEDED
// when the download quota was exceeded, RC_FILE_WRITE_FAILED when the last
// retrieval ended with it, else RC_OK.
[[nodiscard]] result_code retrieve_tree(const url *start_url, const iri *i);

// Where a crawl whose queue lives elsewhere (a frontier shared by many
// workers) takes the links it accepts; the element's url is borrowed for
// the call.
using crawl_sink = std::function<void(const queue_element &)>;

// One queued document of such a crawl (start: its start URL): fetched, or
// reused from the registry, its links judged by the crawl's rules against
// blacklist (what this worker has seen; accepted links are added to it)
// and handed to sink. *document_url (may be null) receives the document's
// URL after its redirections. The retrieval's result.
[[nodiscard]] result_code crawl_document(const url &start, const queue_element &e,
                                         string_set &blacklist, const crawl_sink &sink,
                                         std::string *document_url = nullptr);

// Whether u goes to the crawler: recursion or page requisites are on, and
// u is not an FTP URL that the FTP client walks itself (one without proxy).
[[nodiscard]] bool crawled_p(const url *u);

// The rule that decided whether a link is followed, in the order the rules
// are applied.
enum class link_verdict {
  accepted,
  already_seen,         // on the crawl's blacklist: queued or refused by robots before
  url_too_long,         // longer than crawl_max_url_length
  too_many_directories, // more than crawl_max_dir_depth levels
  not_https,            // https_only, and the link is not https
  scheme,               // neither HTTP(S) nor FTP with follow_ftp
  not_relative,         // relative_only, and the link was absolute
  domain,               // refused by the domain lists
  parent_directory,     // no_parent, and the link leaves the start directory
  directory_list,       // refused by the include/exclude directory lists
  regex,                // refused by the accept/reject regular expressions
  accept_reject_list,   // refused by the accept/reject name lists
  other_host,           // another host than the parent's, without span_hosts
  robots,               // forbidden by the host's robots rules
  unparsable,           // a link or redirection target that is no URL
};

// Judges link, found in the document parent at depth, against the crawl's
// rules (start: the crawl's start URL); only accepted links are queued.
// URLs refused by robots exclusion are added to blacklist. Each refusal is
// logged with its reason, as is the decision.
[[nodiscard]] link_verdict judge_child_link(const urlpos &link, const url &parent, int depth,
                                            const url &start, string_set &blacklist,
                                            const iri *i);

// Judges the target of a redirection of requested as a link of requested:
// the links of the target's document are followed only when it is
// accepted; unparsable when redirected is no URL.
[[nodiscard]] link_verdict judge_redirection(const char *redirected, const url &requested,
                                             int depth, const url &start, string_set &blacklist,
                                             const iri *i);
