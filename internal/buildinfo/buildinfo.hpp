#pragma once
// Values fixed when the launcher is built (CMake cache variables). No module defines them: each
// program does, in the buildinfo.cpp that CMake generates for it from buildinfo.cpp.in, so two
// builds of the launcher (with different versions) link the same module libraries.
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
}  // namespace veldan::buildinfo
