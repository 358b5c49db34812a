// The steps HTTP's and FTP's retry loops share.
#include "retry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utime.h>
#include <string>

#include "batch.h"
#include "init.h"
#include "log.h"
#include "parallel.h"
#include "runstate.h"
#include "url.h"
#include "utils.h"

namespace {

// The host:port the calling thread's attempts go to (see paced_host_scope).
thread_local const std::string *paced_host = nullptr;

// The pause the wait and randomwait settings give before a first attempt.
double first_attempt_pause()
{
  if (!opt.randomwait)
    return opt.wait;
  // The factor starts at 0.5, so the pause varies around the wait setting: with wait 2 and
  // random_float() giving 0.25, it is 0.75 * 2 = 1.5 seconds.
  double waitsecs = (0.5 + random_float()) * opt.wait;
  DEBUGP(("sleep_between_retrievals: avg=%f,sleep=%f\n", opt.wait, waitsecs));
  return waitsecs;
}

// The back-off of a retry (attempt above 1): what the server asked for, or
// the waitretry setting's growing pause, or the wait setting.
double retry_pause(int attempt, std::optional<double> server_pause)
{
  // The optional is tested, not its value, so a server pause of 0 also overrides the settings.
  if (server_pause)
    return *server_pause;
  // Grows by one second per attempt up to the setting: with waitretry 3, attempts 2, 3, 4 and 5
  // pause 1, 2, 3 and 3 seconds.
  if (opt.waitretry > 0)
    return attempt <= opt.waitretry ? attempt - 1 : opt.waitretry;
  return opt.wait;
}

// Retrievals side by side: a first attempt waits for its host's turn, the
// wait setting apart from the host's previous request (not the run's); a
// retry keeps its own back-off, and then counts as the host's request.
void pace_host(const std::string &host, int attempt, std::optional<double> server_pause)
{
  if (attempt <= 1 && !server_pause) {
    // The crawler took the host's turn for this request already.
    if (run_pacer().claim_turn_taken(host))
      return;
    // The turn is taken even without a wait setting, with an interval of 0.
    run_pacer().take_turn(host, opt.wait > 0 ? first_attempt_pause() : 0);
    return;
  }
  xsleep(retry_pause(attempt, server_pause));
  // Noted after the sleep, so that the host's request counts from when the retry goes out, not
  // from when its back-off began.
  run_pacer().note(host);
}

} // namespace

paced_host_scope::paced_host_scope(const url &u) : key_(pool_host_key(u)), previous_(paced_host)
{
  // Points into this object, which is why the scope cannot be copied. Scopes may nest on a thread,
  // each destructor putting back the name it found.
  paced_host = &key_;
}

paced_host_scope::~paced_host_scope() { paced_host = previous_; }

void sleep_between_retrievals(int attempt, std::optional<double> server_pause)
{
  if (paced_host && parallel_run_p()) {
    pace_host(*paced_host, attempt, server_pause);
    return;
  }
  // Shared by all threads: exchange lets exactly one caller through without a pause, whatever its
  // attempt number. Paced calls have returned above and do not use it up.
  static std::atomic<bool> first_retrieval{true};
  if (first_retrieval.exchange(false))
    return;
  if (server_pause || attempt > 1)
    xsleep(retry_pause(attempt, server_pause));
  else if (opt.wait > 0)
    xsleep(first_attempt_pause());
}

void printwhat(int attempt, int tries)
{
  // With tries 0 (no limit) the two are never equal for attempts counted from 1, so the text is
  // "Retrying.".
  logputs(log_detail, attempt == tries ? _("Giving up.\n\n") : _("Retrying.\n\n"));
}

wgint retry_restart_offset(const restart_request &r)
{
  if (r.force_full)
    return r.received;
  // A startpos of 0 counts as set and so wins over the continue setting. With startpos 100, the
  // first attempt starts at 100, and a retry after 250 received bytes starts at 250.
  if (opt.startpos >= 0)
    return r.attempt > 1 && r.received > 0 ? r.received : opt.startpos;
  struct stat st {};
  // The size is read anew for each attempt, so it includes what earlier attempts have written. A
  // missing or non-regular file falls through to the received count.
  if (opt.alwaysrest && r.local_name && stat(r.local_name->c_str(), &st) == 0 &&
      S_ISREG(st.st_mode))
    return st.st_size;
  return r.attempt > 1 ? r.received : 0;
}

timestamp_comparison timestamp_compare(std::time_t local_time, wgint local_size,
                                       std::time_t remote_time, wgint remote_size)
{
  timestamp_comparison c;
  // Strictly later: equal times leave the local copy current.
  c.remote_newer = remote_time > local_time;
  c.same_size = remote_size == -1 || local_size == remote_size;
  return c;
}

void touch(const char *name, time_t tm)
{
  struct utimbuf times {};
  times.actime = std::time(nullptr);
  times.modtime = tm;
  if (utime(name, &times) == -1)
    logprintf(log_normal, _("utime(%s): %s\n"), name, std::strerror(errno));
}

void set_downloaded_file_time(const std::string *local_name, std::time_t remote_time)
{
  if (remote_time == -1)
    return;
  std::optional<std::string> file;
  // Leaves file empty when the output document is not a regular file, so nothing is touched then.
  set_local_file(&file, local_name ? local_name->c_str() : nullptr);
  if (file && !file->empty() && *file != "-")
    touch(file->c_str(), remote_time);
}

void log_saved_file(const saved_file &f)
{
  const bool to_stdout = opt.outputdocument && *opt.outputdocument == "-";
  // The two numbers go through separate static buffers.
  const std::string got = number_to_static_string(f.bytes);
  const char *name = quote(f.name ? *f.name : std::string());
  if (f.expected != -1) {
    const std::string want = number_to_static_string(f.expected);
    if (to_stdout)
      logprintf(log_detail, _("%s (%s) - written to stdout %s[%s/%s]\n\n"), f.time_stamp, f.rate,
                "", got.c_str(), want.c_str());
    else
      logprintf(log_detail, _("%s (%s) - %s saved [%s/%s]\n\n"), f.time_stamp, f.rate, name,
                got.c_str(), want.c_str());
  } else if (to_stdout) {
    logprintf(log_detail, _("%s (%s) - written to stdout %s[%s]\n\n"), f.time_stamp, f.rate, "",
              got.c_str());
  } else {
    logprintf(log_detail, _("%s (%s) - %s saved [%s]\n\n"), f.time_stamp, f.rate, name,
              got.c_str());
  }
}

void count_retrieved_file(wgint bytes_read)
{
  current_run().count_document(bytes_read);
}

bool quota_exceeded_p()
{
  // A quota of 0 means none. Reaching the quota exactly does not exceed it; one byte more does.
  return opt.quota && current_run().downloaded_bytes() > opt.quota;
}

void delete_after_retrieval(const std::string &file, const char *where)
{
  DEBUGP(("Removing file due to --delete-after in %s():\n", where));
  logprintf(log_detail, _("Removing %s.\n"), file.c_str());
  if (unlink(file.c_str()) != 0)
    logprintf(log_normal, "unlink: %s\n", std::strerror(errno));
}

void rotate_backups(const char *file_name)
{
  struct stat sb;
  // A missing file passes this test; the renames below then simply fail for names that do not
  // exist, and their results are ignored.
  if (stat(file_name, &sb) == 0 && !S_ISREG(sb.st_mode))
    return;
  // Goes from the highest number down so that no backup is overwritten before it has moved: with
  // backups 3, .2 becomes .3 (replacing the oldest), then .1 becomes .2, which frees .1 for the
  // file itself.
  for (int i = opt.backups; i > 1; --i) {
    std::string from = std::string(file_name) + "." + std::to_string(i - 1);
    std::string to = std::string(file_name) + "." + std::to_string(i);
    (void)std::rename(from.c_str(), to.c_str());
  }
  std::string first = std::string(file_name) + ".1";
  (void)std::rename(file_name, first.c_str());
}

void set_local_file(std::optional<std::string> *local_file, const char *default_name)
{
  if (opt.outputdocument) {
    if (current_run().output_stream_regular)
      *local_file = *opt.outputdocument;
  } else {
    *local_file = default_name ? std::optional<std::string>(default_name) : std::nullopt;
  }
}

bool input_file_url(const char *name)
{
  static std::atomic<bool> first{true};
  // Tested before the flag, so that a null or a plain file name does not use up the one true
  // answer.
  if (!name || !url_has_scheme(name))
    return false;
  return first.exchange(false);
}

retry_loop_result run_attempts(const std::function<attempt_outcome(int attempt)> &step,
                               const std::function<std::optional<double>()> &server_pause)
{
  int attempt = 1;
  for (;;) {
    // Runs before the first attempt too, and server_pause is asked anew each round. After
    // retry_uncounted the same number gives the same kind of pause; after retry_from_first it is a
    // first attempt's.
    sleep_between_retrievals(attempt, server_pause ? server_pause() : std::nullopt);
    const attempt_outcome o = step(attempt);
    switch (o.next) {
    case attempt_next::stop:
      return {o.rc, false};
    case attempt_next::retry_uncounted:
      break;
    case attempt_next::retry_from_first:
      attempt = 1;
      break;
    case attempt_next::retry:
      // Checked before counting up: with tries 3, a retry asked for by attempt 3 ends the loop
      // with that attempt's code and tries_exhausted set.
      if (opt.tries != 0 && attempt >= opt.tries)
        return {o.rc, true};
      ++attempt;
      break;
    }
  }
}
