// Document flags: what the retrieval of one URL learned about the document
// (its type, whether its body was saved, how its local name was made) and
// how to ask for it. The protocol loops fill one record per URL; the
// driver's callers get the kind as named fields of retrieval_result.
//   document_flags doc;
//   result_code rc = http_loop(u, orig, &newloc, &file, nullptr, doc, proxy, i, false, body, mode);
//   if (doc.retrieved && doc.html) ...
#pragma once

struct document_flags {
  bool html = false;         // HTML (or no type at all)
  bool retrieved = false;    // the answer is a success and its body was saved
  bool head_only = false;    // send HEAD instead of the configured method
  bool send_nocache = false; // ask caches not to answer
  bool added_ext = false;    // an extension was appended to the local name
  bool css = false;          // CSS
};
