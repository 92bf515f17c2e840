// channel.json: exactly one JSON value with white space around it; anything after it fails.
#include <string>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "internal/channel/channel.hpp"

namespace veldan::fuzz {

int ChannelFile(std::string_view in) {
  auto name = channel::DecodeChannelFile(in);
  if (!name) {
    if (name.error().Message().empty()) Fail("decode error without a text");
    return 0;
  }
  const std::string padded = " \n" + std::string(in) + "\t ";
  auto again = channel::DecodeChannelFile(padded);
  if (!again || *again != *name) Fail("white space around the value changed the result");
  if (channel::DecodeChannelFile(std::string(in) + " x")) Fail("accepted text after the value");
  return 0;
}

}  // namespace veldan::fuzz
