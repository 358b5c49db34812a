// The retrievals of an input file.
#include "input-file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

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

// The URL a line of a plain list names (merged with base when there is
// one), or nullopt for a line that is skipped: blank, or reported as too
// long or not a URL. too_long: the trimmed line is longer than
// max_input_line (line then holds its start).
std::optional<std::string> list_line_url(const char *file, std::string_view line, bool too_long,
                                         const char *base)
{
  line = ascii::trim(line);
  if (line.empty())
    return std::nullopt;
  if (too_long) {
    logprintf(log_normal, _("%s: Invalid URL %s: %s\n"), file, quote(line.substr(0, 64)),
              _("line too long"));
    inform_exit_status(RC_URL_INVALID);
    return std::nullopt;
  }
  std::string text(line);
  if (base)
    text = uri_merge(base, text);
  if (std::optional<std::string> rewritten = rewrite_shorthand_url(text))
    text = std::move(*rewritten);
  url_parse_result parsed = url_parse(text, nullptr, true);
  if (!parsed.url) {
    logprintf(log_normal, _("%s: Invalid URL %s: %s\n"), file, text.c_str(),
              url_error(text, parsed.error).c_str());
    inform_exit_status(RC_URL_INVALID);
    return std::nullopt;
  }
  return std::move(parsed.url->text);
}

// Read size of a plain list.
constexpr std::size_t list_buffer_size = 64 * 1024;

// A plain list read line by line through one fixed buffer: what is kept at
// any time is the buffer and the current line, bounded at max_input_line
// (the bytes of a longer line are scanned, not kept).
class plain_list_reader final : public input_list_reader {
public:
  plain_list_reader(std::string name, file_ptr owned, FILE *in, const char *base)
      : name_(std::move(name)), owned_(std::move(owned)), in_(in),
        base_(base ? std::optional<std::string>(base) : std::nullopt),
        buffer_(std::make_unique_for_overwrite<char[]>(list_buffer_size))
  {
  }

  // The first read, so that a file that cannot be read at all fails
  // before any entry is handed out; false when it failed (logged).
  [[nodiscard]] bool start()
  {
    struct stat st {};
    size_known_ = fstat(fileno(in_), &st) == 0 && S_ISREG(st.st_mode);
    if (size_known_)
      log_loaded(name_.c_str(), static_cast<wgint>(st.st_size));
    fill();
    return !failed_;
  }

  std::optional<input_entry> next() override
  {
    std::string line;
    bool too_long = false;
    while (read_line(&line, &too_long))
      if (std::optional<std::string> u =
              list_line_url(name_.c_str(), line, too_long, base_ ? base_->c_str() : nullptr))
        return input_entry{std::move(*u)};
    return std::nullopt;
  }

  bool failed() const override { return failed_; }

private:
  // Refills the buffer; false at the end of the stream or on an error.
  bool fill()
  {
    pos_ = len_ = 0;
    if (at_end_)
      return false;
    // One read, not fread: a pipe's line is handed out as soon as it came,
    // not once a whole buffer or the end did.
    ssize_t n;
    do
      n = read(fileno(in_), buffer_.get(), list_buffer_size);
    while (n < 0 && errno == EINTR && !interrupt_requested_p());
    if (n > 0) {
      len_ = static_cast<std::size_t>(n);
      bytes_ += n;
      return true;
    }
    at_end_ = true;
    if (n < 0 && errno == EINTR) // the run is being stopped: the list ends here
      return false;
    if (n < 0) {
      logprintf(log_normal, "%s: %s\n", name_.c_str(), std::strerror(errno));
      failed_ = true;
    } else if (!size_known_) {
      log_loaded(name_.c_str(), bytes_); // only now is the size of a stream known
    }
    return false;
  }

  // Adds the bytes of a line to *line, leading blanks left out, keeping at
  // most max_input_line + 1 of them: past that, the line is too long as
  // soon as anything but blanks follows.
  void add_to_line(std::string *line, std::string_view piece)
  {
    if (line->empty())
      while (!piece.empty() && ascii::is_space(piece.front()))
        piece.remove_prefix(1);
    const std::size_t room = max_input_line + 1 - line->size();
    line->append(piece.substr(0, room));
    if (piece.size() > room)
      for (char c : piece.substr(room))
        cut_off_text_ = cut_off_text_ || !ascii::is_space(c);
  }

  // The next line (split at line feeds; a last line without one counts);
  // false at the end of the list.
  bool read_line(std::string *line, bool *too_long)
  {
    line->clear();
    cut_off_text_ = false;
    bool any = false;
    for (;;) {
      if (pos_ == len_ && !fill()) {
        if (!any)
          return false;
        break;
      }
      any = true;
      const std::string_view rest(buffer_.get() + pos_, len_ - pos_);
      const std::size_t nl = rest.find('\n');
      add_to_line(line, rest.substr(0, nl));
      if (nl != std::string_view::npos) {
        pos_ += nl + 1;
        break;
      }
      pos_ = len_;
    }
    while (!line->empty() && ascii::is_space(line->back()))
      line->pop_back();
    *too_long = cut_off_text_ || line->size() > max_input_line;
    return true;
  }

  std::string name_;
  file_ptr owned_; // null for standard input
  FILE *in_;
  std::optional<std::string> base_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
  bool size_known_ = false;
  bool cut_off_text_ = false; // the current line had text past the bytes kept
  wgint bytes_ = 0;
};

// The links of an HTML input file, parsed whole, handed out in order.
class html_list_reader final : public input_list_reader {
public:
  explicit html_list_reader(link_list links) : links_(std::move(links)), at_(links_.get()) {}

  std::optional<input_entry> next() override
  {
    if (!at_)
      return std::nullopt;
    input_entry e{at_->url(), at_->convert_only != 0};
    at_ = at_->next.get();
    return e;
  }

private:
  link_list links_;
  const urlpos *at_;
};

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
std::shared_ptr<result_code> dispatch_input_entry(url_batch &batch, input_entry entry,
                                                  const iri &i)
{
  auto status = std::make_shared<result_code>(RC_URL_INVALID);
  std::shared_ptr<iri> entry_iri = iri_dup(i);
  std::string text = std::move(entry.url);
  std::shared_ptr<url> parsed = url_parse(text, entry_iri.get(), true).url;
  // The text parsed when the list was read; it parses again without the
  // charset.
  if (!parsed)
    parsed = url_parse(text, nullptr, true).url;
  if (!parsed)
    return status;
  *status = RC_OK;
  batch.run(*parsed, crawled_p(parsed.get()), [status, parsed, entry_iri, text = std::move(text)] {
    // Side by side, an entry handed out before the quota was passed may
    // start after: it starts nothing, as the loop one at a time would.
    if (quota_exceeded_p()) {
      *status = RC_QUOTA_EXCEEDED;
      return;
    }
    *status = retrieve_input_entry(*parsed, text, *entry_iri);
  });
  return status;
}

} // namespace

std::unique_ptr<input_list_reader> open_input_list(const char *file, bool html, const char *base,
                                                   iri *i)
{
  if (html) {
    bool unreadable = false;
    link_list links = get_urls_html(file, base, nullptr, i, &unreadable);
    if (unreadable)
      return nullptr;
    return std::make_unique<html_list_reader>(std::move(links));
  }
  if (!base && opt.base)
    base = opt.base->c_str();
  file_ptr owned;
  FILE *in = stdin;
  if (std::strcmp(file, "-") != 0) {
    owned.reset(std::fopen(file, "r"));
    if (!owned) {
      logprintf(log_normal, "%s: %s\n", file, std::strerror(errno));
      return nullptr;
    }
    in = owned.get();
  }
  auto reader = std::make_unique<plain_list_reader>(file, std::move(owned), in, base);
  if (!reader->start())
    return nullptr;
  return reader;
}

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

  // An input file that cannot be read is a failure of the run, not an
  // empty list.
  std::unique_ptr<input_list_reader> list =
      open_input_list(input_file.c_str(), html || opt.forcehtml, list_base, i.get());
  if (!list)
    return RC_FILE_OPEN_FAILED;

  // Entries are read as they are retrieved: a line that is not a URL is
  // reported when the list reaches it.
  url_batch batch;
  std::shared_ptr<result_code> last; // the latest entry's result, once it ended
  while (std::optional<input_entry> entry = list->next()) {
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
      last = dispatch_input_entry(batch, std::move(*entry), *i);
    }
    if (count)
      ++*count;
  }
  batch.finish();
  if (status == RC_OK && last)
    status = interrupt_requested_p() && batch.parallel() ? RC_INTERRUPTED : *last;
  if (list->failed())
    status = RC_FILE_OPEN_FAILED;
  return status;
}
