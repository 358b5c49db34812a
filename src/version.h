// The version text and the build commands shown by the version report.
#pragma once

// "0.1.0"; static storage.
extern const char *const version_string;
// The compiler and link command lines recorded at build time, or null when
// the build did not record them.
extern const char *const compilation_string;
extern const char *const link_string;
