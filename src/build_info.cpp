#include "build_info.h"

#include <array>

namespace {

constexpr std::array<const char *, 13> features = {
    "+digest",
    "+https",
    "+ipv6",
    "+iri",
    "+large-file",
    "+nls",
    "+ntlm",
    "+opie",
#ifdef KELM_HAVE_PSL
    "+psl",
#else
    "-psl",
#endif
    "+ssl/openssl",
    // The content codings decoded (gzip and deflate always are).
    "+gzip",
#ifdef KELM_HAVE_BROTLI
    "+br",
#else
    "-br",
#endif
#ifdef KELM_HAVE_ZSTD
    "+zstd",
#else
    "-zstd",
#endif
};

} // namespace

std::span<const char *const> compiled_features()
{
  return features;
}

const char *build_os_name()
{
  return KELM_OS;
}
