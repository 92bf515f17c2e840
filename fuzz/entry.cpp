// The libFuzzer entry of one target, chosen at build time by VELDAN_FUZZ_TARGET.
#include <cstddef>
#include <cstdint>

#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return veldan::fuzz::VELDAN_FUZZ_TARGET({reinterpret_cast<const char*>(data), size});
}
