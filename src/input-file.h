// The retrievals of an input file: every URL it lists (a plain list or
// HTML), the file itself first when it is named by a URL.
//   result_code rc = retrieve_from_file(opt.input->c_str(), opt.forcehtml, &count);
#pragma once

#include "exits.h"

// Retrieves every URL listed in file (a local name or a URL to download
// first); html: the file is HTML. *count (may be null) receives the number
// of entries taken. Returns the last retrieval's result, RC_QUOTA_EXCEEDED
// when the quota stopped it, RC_URL_INVALID for an unparsable URL name.
[[nodiscard]] result_code retrieve_from_file(const char *file, bool html, int *count);
