// Document flags: what the retrieval of one URL learned about the document
// (its type, whether its body was saved, how its local name was made) and
// how to ask for it. A bit set the driver passes by pointer through the
// protocol loops; its callers get the kind as named fields of the result.
//   int dt = 0;
//   result_code rc = http_loop(u, orig, &newloc, &file, nullptr, &dt, ...);
//   if (dt & doc_text_html) ...
#pragma once

enum document_flags : int {
  doc_text_html = 0x01,    // HTML (or no type at all)
  doc_retrieved_ok = 0x02, // the answer is a success and its body was saved
  doc_head_only = 0x04,    // send HEAD instead of the configured method
  doc_send_nocache = 0x08, // ask caches not to answer
  doc_added_ext = 0x20,    // an extension was appended to the local name
  doc_text_css = 0x40,     // CSS
};
