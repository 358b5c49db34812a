// Accept-Encoding and the choice of how an encoded body is saved.
#include "http-coding.h"

#include "init.h"
#include "utils.h"

std::optional<std::string> accept_encoding(wgint restart_offset)
{
  if (opt.compression == compression_none)
    return std::nullopt;
  if (restart_offset > 0)
    return std::string("identity");
  return opt.compression == compression_gzip ? std::string("gzip") : accept_encoding_all();
}

decoding_choice choose_body_decoding(const decoding_question &q)
{
  decoding_choice c;
  switch (parse_content_codings(q.content_encoding, &c.codings, &c.unknown)) {
  case coding_list::identity:
    return c;
  case coding_list::unknown:
    c.how = body_decoding::unknown_coding;
    return c;
  case coding_list::too_long:
    c.how = body_decoding::unknown_coding;
    c.unknown = std::string(q.content_encoding);
    return c;
  case coding_list::decodable:
    break;
  }
  // A compressed file that the server labels with its own format (a
  // common misconfiguration of .gz files): saved as the server has it,
  // unless it is text, which such a file never is.
  const bool text = q.type && *q.type && ascii::starts_with_nocase(**q.type, "text/");
  if (c.codings.size() == 1 && c.codings[0] == content_coding::gzip && !text &&
      compressed_file_name_p(q.file_name)) {
    c.how = body_decoding::compressed_file;
    return c;
  }
  if (opt.compression == compression_none)
    c.how = q.links_wanted ? body_decoding::in_memory : body_decoding::as_sent;
  else
    c.how = body_decoding::to_file;
  return c;
}
