// What a request asks for in Accept-Encoding and how the body of an answer
// with a Content-Encoding is saved, from the compression setting.
//   if (auto v = accept_encoding(restart_offset)) request_set_header(req, "Accept-Encoding", *v);
//   decoding_choice c = choose_body_decoding({value, type, file_name, links_wanted});
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode.h"
#include "kelm.h"

// The Accept-Encoding value, or nullopt for none: with a restart offset
// "identity", since a range of an encoded representation is not a range of
// the document already saved.
[[nodiscard]] std::optional<std::string> accept_encoding(wgint restart_offset);

enum class body_decoding {
  as_sent,         // no coding, or --compression=none and nothing to read
  to_file,         // the file (and the crawler) get the decoded document
  in_memory,       // --compression=none: only the crawler's copy is decoded
  unknown_coding,  // a coding not built in (or too many): kept as it came, not parsed
  compressed_file, // a .gz file labelled gzip: the server's file, kept as it came
};

struct decoding_question {
  std::string_view content_encoding; // the joined Content-Encoding values
  const std::optional<std::string> *type = nullptr; // the media type, when known
  std::string_view file_name;        // the URL's file name
  bool links_wanted = false;         // the crawler reads this document
};

struct decoding_choice {
  body_decoding how = body_decoding::as_sent;
  std::vector<content_coding> codings;
  std::string unknown; // the coding not understood
};

[[nodiscard]] decoding_choice choose_body_decoding(const decoding_question &q);
