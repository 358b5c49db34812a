// What HTTP's and FTP's retry loops share: pauses between attempts, restart offsets, the time-stamping
// comparison, the result line, counting, backups and deletion after
// retrieval.
//   sleep_between_retrievals(attempt);
//   wgint start = retry_restart_offset({attempt, received, &name, false});
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "exits.h"
#include "kelm.h"

struct url;

// ---- The retry loops' shared steps
//
// HTTP's http_loop and FTP's retrieval loop are run_attempts around their
// own step, which uses the shared steps below:
//   retry_loop_result r = run_attempts([&](int attempt) -> attempt_outcome {
//     wgint start = retry_restart_offset({attempt, received, &name, false});
//     result_code rc = <one transaction from start>;
//     if (<retried failure>) {
//       printwhat(attempt, opt.tries);
//       return {attempt_next::retry, RC_TRIES_EXHAUSTED};
//     }
//     if (opt.timestamping && timestamp_compare(local_time, local_size,
//                                               remote_time, remote_size).current())
//       ... "not retrieving" (the messages are the protocol's own) ...
//     set_downloaded_file_time(&name, remote_time);   // with useservertimestamps
//     log_saved_file({tms, rate, &name, bytes, expected});
//     count_retrieved_file(bytes_read);
//     return {attempt_next::stop, RC_OK};
//   });

// Where one attempt leads.
enum class attempt_next {
  stop,             // the loop ends with the attempt's code
  retry,            // another attempt while the tries setting allows one
  retry_uncounted,  // another attempt that costs no try (the same number again)
  retry_from_first, // another attempt, counted as the first again
};
struct attempt_outcome {
  attempt_next next = attempt_next::stop;
  result_code rc = RC_OK; // the loop's result when it ends here
};
struct retry_loop_result {
  result_code rc = RC_OK;
  bool tries_exhausted = false; // the last attempt asked for a retry the tries did not allow
};

// The retry loop: attempt 1, 2, ... (0 tries: no limit), each after the
// pause between retrievals (server_pause, may be empty, gives the pause the
// server asked for before it), each one call of step with the attempt's
// number.
[[nodiscard]] retry_loop_result
run_attempts(const std::function<attempt_outcome(int attempt)> &step,
             const std::function<std::optional<double>()> &server_pause = {});

// What decides where an attempt continues from.
struct restart_request {
  int attempt = 1;                          // 1 for the first
  wgint received = 0;                       // bytes earlier attempts left in the file
  const std::string *local_name = nullptr;  // the file continue (-c) looks at, or null
  bool force_full = false;                  // continue only what this run received
};
// The restart offset: with force_full what earlier attempts received; else
// the startpos setting when set (what earlier attempts received once there
// is any); else with the continue setting the size of a regular local file;
// else from the second attempt on what earlier attempts received; else 0.
[[nodiscard]] wgint retry_restart_offset(const restart_request &r);

// The time-stamping comparison of a local copy with the server's document.
// A remote size of -1 (not announced) counts as the same size.
struct timestamp_comparison {
  bool remote_newer = false;
  bool same_size = true;
  // Nothing to fetch: the local copy is as new and as long.
  [[nodiscard]] bool current() const { return !remote_newer && same_size; }
};
[[nodiscard]] timestamp_comparison timestamp_compare(std::time_t local_time, wgint local_size,
                                                     std::time_t remote_time, wgint remote_size);

// Gives the downloaded file the server's time (touch): the local name or,
// with the outputdocument setting, that document when it is a regular file.
// Nothing for standard output, a missing name or remote_time -1.
void set_downloaded_file_time(const std::string *local_name, std::time_t remote_time);

// The result line of a saved file at log_detail: "TIME (RATE) - NAME saved
// [BYTES/EXPECTED]", or "written to stdout" for the output document "-";
// "/EXPECTED" only when expected is not -1.
struct saved_file {
  const char *time_stamp;
  const char *rate;
  const std::string *name;
  wgint bytes;
  wgint expected = -1;
};
void log_saved_file(const saved_file &f);

// One more document retrieved, bytes_read of it read from the network.
void count_retrieved_file(wgint bytes_read);

// Whether the run has downloaded more than the quota setting allows (never
// without a quota).
[[nodiscard]] bool quota_exceeded_p();

// Removes a retrieved file the deleteafter setting does not keep: a debug
// line naming the function `where` that removes it, "Removing NAME." at the
// detail level, then the removal (a failure is logged).
void delete_after_retrieval(const std::string &file, const char *where);

// The pause before attempt number `attempt` (1 for the first) under the wait,
// waitretry and randomwait settings; the first call of the run never waits.
// server_pause (the pause the server asked for before this retry) replaces
// what the settings would give. When the run's URLs go side by side
// (parallel_run_p) and a paced_host_scope names the host, the pause of a
// first attempt is kept per host instead (the first request to a host never
// waits), through run_pacer().
void sleep_between_retrievals(int attempt, std::optional<double> server_pause = std::nullopt);

// Names the host:port of u as the one the calling thread's attempts go to,
// while it lives (one round of a retrieval: one URL, before redirections).
class paced_host_scope {
public:
  explicit paced_host_scope(const url &u);
  ~paced_host_scope();
  paced_host_scope(const paced_host_scope &) = delete;
  paced_host_scope &operator=(const paced_host_scope &) = delete;

private:
  std::string key_;
  const std::string *previous_;
};

// "Giving up." when attempt equals tries, else "Retrying.", at log_detail.
void printwhat(int attempt, int tries);

// Shifts file_name.1 .. file_name.(N-1) up by one and renames file_name to
// file_name.1, N being the backups setting. Not for non-regular files.
void rotate_backups(const char *file_name);

// With no outputdocument, *local_file becomes default_name; with one, the
// output document's name when that is a regular file, else unchanged.
void set_local_file(std::optional<std::string> *local_file, const char *default_name);

// True exactly once per run: the first time it is asked about a name with a
// URL scheme. False for null and names without a scheme.
[[nodiscard]] bool input_file_url(const char *name);

// Modification time := tm, access time := now; failures are logged.
void touch(const char *name, time_t tm);
