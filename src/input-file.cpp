// The retrievals of an input file.
#include "input-file.h"

#include <memory>
#include <string>

#include "batch.h"
#include "convert.h"
#include "html-url.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "recur.h"
#include "retr.h"
#include "retry.h"
#include "runstate.h"
#include "url.h"
#include "utils.h"

namespace {

// An input file named by a URL is retrieved first, and its list is read
// from the saved copy (HTML when the server said so), its URL the base of
// its relative entries unless the base setting names one. False, with
// *status, when nothing was saved to read.
bool fetch_input_file(const char *file, iri &i, bool *html, std::string *input_file,
                      std::string *base, result_code *status)
{
  url_parse_result parsed = url_parse(file, &i, true);
  if (!parsed.url) {
    logprintf(log_normal, "%s: %s.\n", file, url_error(file, parsed.error).c_str());
    *status = RC_URL_INVALID;
    return false;
  }
  std::unique_ptr<url> u = std::move(parsed.url);
  if (base->empty())
    *base = u->text;
  retrieval_result r =
      retrieve({.u = u.get(), .given_text = file, .charset = &i, .record_status = true});
  *status = r.status;
  if (r.status != RC_OK || !r.file)
    return false;
  if (r.html)
    *html = true;
  if (i.content_charset && i.uri_charset != i.content_charset)
    i.uri_charset = i.content_charset;
  i.convert_to_utf8 = opt.iri;
  i.unconverted_url.reset();
  *input_file = std::move(*r.file);
  return true;
}

// One entry of an input list retrieved, through the crawler where the run
// recurses, and removed again with the deleteafter setting.
result_code retrieve_input_entry(url &target, const std::string &text, iri &entry_iri)
{
  std::optional<std::string> filename;
  result_code status;
  if (crawled_p(&target)) {
    status = retrieve_tree(&target, &entry_iri);
  } else {
    retrieval_result r = retrieve({.u = &target,
                                   .given_text = text.c_str(),
                                   .recursive = opt.recursive,
                                   .charset = &entry_iri,
                                   .record_status = true});
    status = r.status;
    filename = std::move(r.file);
  }
  if (opt.deleteafter && filename && file_exists_p(filename->c_str()))
    delete_after_retrieval(*filename, "retrieve_from_file");
  return status;
}

// Parses an entry and hands its retrieval to the batch. The returned slot
// receives the entry's result when its retrieval ends.
std::shared_ptr<result_code> dispatch_input_entry(url_batch &batch, const urlpos &entry,
                                                  const iri &i)
{
  auto status = std::make_shared<result_code>(RC_URL_INVALID);
  std::shared_ptr<iri> entry_iri = iri_dup(i);
  std::string text = entry.url();
  std::shared_ptr<url> parsed = url_parse(text, entry_iri.get(), true).url;
  // The text parsed when the list was read; it parses again without the
  // charset.
  if (!parsed)
    parsed = url_parse(text, nullptr, true).url;
  if (!parsed)
    return status;
  *status = RC_OK;
  batch.run(*parsed, crawled_p(parsed.get()), [status, parsed, entry_iri, text = std::move(text)] {
    *status = retrieve_input_entry(*parsed, text, *entry_iri);
  });
  return status;
}

} // namespace

result_code retrieve_from_file(const char *file, bool html, int *count)
{
  std::unique_ptr<iri> i = iri_new();
  set_uri_encoding(*i, local_encoding(), true);
  set_content_encoding(*i, local_encoding());
  if (count)
    *count = 0;
  result_code status = RC_OK;

  std::string input_file = file;
  std::string base = opt.base.value_or("");
  if (url_valid_scheme(file) && !fetch_input_file(file, *i, &html, &input_file, &base, &status))
    return status;
  const char *list_base = base.empty() ? nullptr : base.c_str();

  // A list is read whole before the first retrieval, so that every
  // invalid entry is reported first.
  bool unreadable = false;
  link_list list =
      html || opt.forcehtml
          ? get_urls_html(input_file.c_str(), list_base, nullptr, i.get(), &unreadable)
          : get_urls_file(input_file.c_str(), &unreadable, list_base);
  // An input file that cannot be read is a failure of the run, not an
  // empty list.
  if (unreadable)
    return RC_FILE_OPEN_FAILED;

  url_batch batch;
  std::shared_ptr<result_code> last; // the latest entry's result, once it ended
  for (const urlpos *entry = list.get(); entry; entry = entry->next.get()) {
    // A base href or form action is counted but not fetched.
    if (!entry->convert_only) {
      if (quota_exceeded_p()) {
        status = RC_QUOTA_EXCEEDED;
        break;
      }
      if (interrupt_requested_p()) {
        status = RC_INTERRUPTED;
        break;
      }
      last = dispatch_input_entry(batch, *entry, *i);
    }
    if (count)
      ++*count;
  }
  batch.finish();
  if (status == RC_OK && last)
    status = interrupt_requested_p() && batch.parallel() ? RC_INTERRUPTED : *last;
  return status;
}
