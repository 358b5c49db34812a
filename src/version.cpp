/*
 * Turns build-time macros into shared constants; without the header's extern declarations, these
 * const pointers would have internal linkage.
 */
#include "version.h"

const char *const version_string = KELM_VERSION;

#ifdef KELM_COMPILATION_STRING
const char *const compilation_string = KELM_COMPILATION_STRING;
#else
const char *const compilation_string = nullptr;
#endif
#ifdef KELM_LINK_STRING
const char *const link_string = KELM_LINK_STRING;
#else
const char *const link_string = nullptr;
#endif
