#pragma once
// Values fixed when the launcher is built (CMake cache variables). No module defines them: each
// program does, in the buildinfo.cpp that CMake generates for it from buildinfo.cpp.in, so two
// builds of the launcher (with different versions) link the same module libraries.
#include <chrono>

namespace veldan::buildinfo {
extern const char* const appVersion;
extern const char* const appProject;
extern const char* const appTitle;
extern const char* const defaultApiUrl;
extern const char* const downloadSite;
// The public keys by which the catalogue and every manifest must be signed, separated by ";"
// (VELDAN_TRUSTED_KEYS); empty: no signature is required.
extern const char* const trustedKeys;
// Operating system and processor names of the build target ("darwin"/"linux", "amd64"/"arm64").
extern const char* const buildOS;
extern const char* const buildArch;
// Shorter time limits for the launcher's requests, set only in a test build (veldan-quick) so
// that the tests of slow and silent servers need not wait out the real limits; zero in every
// other program, where the standard limits of httpx::ServiceOptions stand. headerLimit: the
// wait for an answer's headers; stallLimit: a body that stalls, or drips below the low-speed
// limit, for that long (whole seconds); retryDelay: the wait before the first retry.
extern const std::chrono::milliseconds headerLimit;
extern const std::chrono::milliseconds stallLimit;
extern const std::chrono::milliseconds retryDelay;
}  // namespace veldan::buildinfo
