// The feature list of the version report: what this build was made with.
//   for (const char *f : compiled_features()) printf("%s ", f);
#pragma once

#include <span>

// "+name" for a feature built in, "-name" for one left out; in report
// order, static storage.
[[nodiscard]] std::span<const char *const> compiled_features();

// The operating-system name fixed at build time ("Linux").
[[nodiscard]] const char *build_os_name();
