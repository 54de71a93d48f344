// The build's version texts, stamped by the build (see cmake/Version.cmake).
#pragma once

extern const char* const VVersion;  // "v" and the project version, for example "v2.0.1"
extern const char* const VCommit;   // short git commit, or "unknown" outside a git checkout
extern const char* const VDate;     // build time as dd.mm.yyyy hh:mm:ss
