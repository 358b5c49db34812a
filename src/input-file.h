// The retrievals of an input file: every URL it lists (a plain list or
// HTML), the file itself first when it is named by a URL. The list is
// handed out one entry at a time by a reader, so that a plain list is read
// as it is consumed and its length costs no memory.
//   result_code rc = retrieve_from_file(opt.input->c_str(), opt.forcehtml, &count);
//   std::unique_ptr<input_list_reader> list = open_input_list("urls.txt", false, nullptr, i);
//   while (std::optional<input_entry> e = list->next()) ...
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "exits.h"

struct iri;

// Longest line of a plain URL list taken as a URL (after trimming); a
// longer one is reported and skipped.
inline constexpr std::size_t max_input_line = 64 * 1024;

// One entry of an input list.
struct input_entry {
  std::string url;           // the URL text as parsed
  bool convert_only = false; // counted, never fetched (an HTML base href or form action)
};

// The entries of an input list, in order.
class input_list_reader {
public:
  virtual ~input_list_reader() = default;
  // The next entry, or nullopt at the end of the list (or when reading
  // failed: see failed).
  [[nodiscard]] virtual std::optional<input_entry> next() = 0;
  // Whether reading stopped at an error (logged) before the end.
  [[nodiscard]] virtual bool failed() const { return false; }
};

// Opens file (a local name; "-": standard input) as a list of URLs: HTML
// when html is set (parsed whole, its links in order), else a plain list,
// one URL per line, read as next() asks. Relative entries are resolved
// against base (null: the base setting, which may be unset too). Lines of
// a plain list that are not URLs are logged ("Invalid URL") and reported
// as RC_URL_INVALID to the exit status when next() reaches them. Null
// when the file cannot be read (logged).
[[nodiscard]] std::unique_ptr<input_list_reader> open_input_list(const char *file, bool html,
                                                                 const char *base, iri *i);

// Retrieves every URL listed in file (a local name or a URL to download
// first); html: the file is HTML. *count (may be null) receives the number
// of entries taken. Returns the last retrieval's result, RC_QUOTA_EXCEEDED
// when the quota stopped it, RC_URL_INVALID for an unparsable URL name,
// RC_FILE_OPEN_FAILED when the list could not be read (also part-way).
[[nodiscard]] result_code retrieve_from_file(const char *file, bool html, int *count);
