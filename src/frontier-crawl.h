// A worker of a crawl shared through Redis (--frontier): the start-up that
// joins the crawl (its rules agreed, a worker number, the worker's own
// output names), the status print, and the worker loop that leases URLs,
// crawls each with the crawler's ordinary rules, pushes the links it
// accepts and records the result.
//   frontier_start();            // before the outputs open; may end the program
//   open outputs ...
//   frontier_work(urls);         // seeds (urls may be empty), then works
// Owner: the worker's connection and its state belong to the program's
// main thread; the lease renewer is a thread of its own with its own
// connection, sharing only the set of held leases (thread-safe, under its
// lock). With --parallel the retrievals run on a pool's threads, each
// touching only its own record, which the main thread records when it
// ends.
#pragma once

#include <string>
#include <vector>

// The settings that decide which links a crawl follows, one "command=value"
// line each in a fixed order: every worker of a crawl must agree on them.
[[nodiscard]] std::string frontier_rule_settings();

// The name of a worker's own file for base (a WARC base name or a report):
// "-NAME-ID" added before the extension of the last component.
[[nodiscard]] std::string frontier_worker_file(const std::string &base, const std::string &name,
                                               long long id, bool keep_extension);

// At start-up, before the outputs open: refuses settings that cannot work
// in a shared crawl, connects, stores or checks the crawl's rules, takes a
// worker number and names this worker's WARC, CDX and report files after
// it. With --frontier-status prints the counters as JSON and ends the
// program. Ends the program with a message on any failure.
void frontier_start();

// Seeds the crawl with urls, then works on it until it is done (or the
// quota, a write failure or an interruption ends the worker), with
// --parallel on up to that many URLs at once. Results go to
// the exit status as in a single run.
void frontier_work(const std::vector<std::string> &urls);
