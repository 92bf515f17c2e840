#pragma once
// The fuzz targets. Each takes one input, runs the decoder or unpacker it is named after and
// checks what must hold for every input; a broken rule ends the process through Fail, so the
// fuzzer keeps the input. They are also run over the corpus and past findings by test_fuzz.
#include <string_view>

namespace veldan::fuzz {

int Selector(std::string_view in);      // manifest::ParseSelector
int Catalogue(std::string_view in);     // channel::DecodeConfig
int ChannelFile(std::string_view in);   // channel::DecodeChannelFile
int Manifest(std::string_view in);      // manifest::DecodeBundle, then SyncTo into a sandbox
int MajorVersion(std::string_view in);  // selfupdate::MajorVersion and UpdateRequired
int Unzip(std::string_view in);         // selfupdate::unzip into a sandbox, extractBundleBinary
int Signature(std::string_view in);     // signing::Decode and Check

struct Target {
  const char* name;  // also the folder of its seeds, fuzz/corpus/<name>
  int (*run)(std::string_view);
};

inline constexpr Target targets[] = {
    {"selector", Selector},          {"catalogue", Catalogue}, {"channel_file", ChannelFile}, {"manifest", Manifest},
    {"major_version", MajorVersion}, {"unzip", Unzip},         {"signature", Signature},
};

}  // namespace veldan::fuzz
