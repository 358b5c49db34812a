// The retrievals of an input file.
#include "input-file.h"

#include <memory>
#include <string>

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
// from the saved copy (HTML when the server said so). False, with *status,
// when nothing was saved to read.
bool fetch_input_file(const char *file, iri &i, bool *html, std::string *input_file,
                      result_code *status)
{
  url_parse_result parsed = url_parse(file, &i, true);
  if (!parsed.url) {
    logprintf(log_normal, "%s: %s.\n", file, url_error(file, parsed.error).c_str());
    *status = RC_URL_INVALID;
    return false;
  }
  std::unique_ptr<url> u = std::move(parsed.url);
  if (!opt.base || opt.base->empty())
    opt.base = u->text;
  std::optional<std::string> downloaded;
  int dt = 0;
  *status = retrieve_url(u.get(), file, &downloaded, nullptr, nullptr, &dt, false, &i, true);
  if (*status != RC_OK || !downloaded)
    return false;
  if (dt & doc_text_html)
    *html = true;
  if (i.content_charset && i.uri_charset != i.content_charset)
    i.uri_charset = i.content_charset;
  i.convert_to_utf8 = opt.iri;
  i.unconverted_url.reset();
  *input_file = std::move(*downloaded);
  return true;
}

// One entry of an input list retrieved, through the crawler where the run
// recurses, and removed again with the deleteafter setting.
result_code retrieve_input_entry(const urlpos &entry, const iri &i)
{
  std::unique_ptr<iri> entry_iri = iri_dup(i);
  const std::string &text = entry.url->text;
  std::unique_ptr<url> parsed = url_parse(text, entry_iri.get(), true).url;
  url *target = parsed ? parsed.get() : entry.url.get();
  std::optional<std::string> filename;
  int dt = 0;
  result_code status;
  if (crawled_p(target)) {
    status = retrieve_tree_from(target, entry_iri.get());
  } else {
    status = retrieve_url(target, text.c_str(), &filename, nullptr, nullptr, &dt,
                          opt.recursive, entry_iri.get(), true);
  }
  if (opt.deleteafter && filename && file_exists_p(filename->c_str()))
    delete_after_retrieval(*filename, "retrieve_from_file");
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
  if (url_valid_scheme(file) && !fetch_input_file(file, *i, &html, &input_file, &status))
    return status;

  // A list is read whole before the first retrieval, so that every
  // invalid entry is reported first.
  bool unreadable = false;
  std::unique_ptr<urlpos> list =
      html || opt.forcehtml
          ? get_urls_html(input_file.c_str(), nullptr, nullptr, i.get(), &unreadable)
          : get_urls_file(input_file.c_str(), &unreadable);
  // An input file that cannot be read is a failure of the run, not an
  // empty list.
  if (unreadable)
    return RC_FILE_OPEN_FAILED;

  for (const urlpos *entry = list.get(); entry; entry = entry->next.get()) {
    // A base href or form action is counted but not fetched.
    if (!entry->convert_only) {
      if (opt.quota && current_run().total_downloaded_bytes > opt.quota) {
        status = RC_QUOTA_EXCEEDED;
        break;
      }
      if (interrupt_requested_p()) {
        status = RC_INTERRUPTED;
        break;
      }
      status = retrieve_input_entry(*entry, *i);
    }
    if (count)
      ++*count;
  }
  return status;
}
