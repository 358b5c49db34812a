// Definitions every module shares: the byte-count type, message translation
// and the process-wide values that the entry code sets (the run's counters
// and output document are in runstate.h).
#pragma once

#include <cstdint>
#include <libintl.h>

// Byte counts and offsets: always 64-bit, never negative unless a Part says so.
using wgint = std::int64_t;

// Message texts are catalogue keys in the "kelm" domain.
#define _(text) gettext(text)
#define N_(text) (text)

// Process-wide values set by the entry code and the protocol clients.
extern const char *exec_name;        // program name after the last "/"
extern const char *program_name;     // argv[0]
extern const char *program_argstring; // arguments, quoted, passwords masked

// What stands in for a secret (password, Authorization value) wherever a
// copy of it is shown or stored: debug logs, WARC request copies, the
// recorded command line.
inline constexpr const char secret_mask[] = "*****";
