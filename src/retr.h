// Retrieval driver: retrieves one URL to completion whatever its scheme:
// proxy choice, dispatch to the protocol loop, redirections, registration.
//   result_code rc = retrieve_url(u, text, &file, &newloc, nullptr, &dt,
//                                 false, iri, true);
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "docflags.h"
#include "exits.h"
#include "kelm.h"

struct url;
struct iri;
class saved_copy;
struct retrieval_options;

// Retrieves the parsed url whose text as written is given_text. On return
// *file (may be null) holds the local file name, *new_location (may be null)
// the final URL after redirections or a charset fallback (nullopt when there
// was none), *flags (may be null) the document flags. referrer null means the
// referer setting. recursive goes to the FTP retrieval. iri (may be null)
// is updated. given_text null means the text of u. With
// record_status the result goes to inform_exit_status. copy (may be null)
// receives the saved document (see saved_copy). options (may be null)
// bound the retrieval and receive its outcome. The settings record
// is left as it was.
[[nodiscard]] result_code retrieve_url(url *u, const char *given_text,
                                       std::optional<std::string> *file,
                                       std::optional<std::string> *new_location,
                                       const char *referrer, int *flags, bool recursive,
                                       iri *i, bool record_status, saved_copy *copy = nullptr,
                                       retrieval_options *options = nullptr);

// The proxy URL text for u (nullopt: none), from the proxy settings or the
// http_proxy / https_proxy / ftp_proxy environment, unless useproxy is off or
// the host matches noproxy.
[[nodiscard]] std::optional<std::string> getproxy(const url *u);

// Whether getproxy gives a proxy; false for null.
[[nodiscard]] bool url_uses_proxy(const url *u);

// Whether host ends in one of the list's entries (ASCII case ignored); an
// empty list matches nothing.
[[nodiscard]] bool no_proxy_match(const char *host, const std::vector<std::string> &list);
