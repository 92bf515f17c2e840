// The channel catalogue as the project API sends it: any body decodes to a catalogue whose
// default is one of its channels, or to an error.
#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "internal/channel/channel.hpp"

namespace veldan::fuzz {

int Catalogue(std::string_view in) {
  auto cfg = channel::DecodeConfig(in);
  if (!cfg) {
    if (cfg.error().Message().empty()) Fail("decode error without a text");
    return 0;
  }
  if (cfg->Channels.empty()) Fail("accepted a catalogue without channels");
  if (!cfg->Channels.contains(cfg->Default)) Fail("accepted a default that is no channel: " + cfg->Default);
  // Only the first value counts: whatever follows it changes nothing.
  std::string longer(in);
  longer += " } trailing [";
  auto again = channel::DecodeConfig(longer);
  if (!again || again->Default != cfg->Default || again->Channels.size() != cfg->Channels.size()) {
    Fail("text after the first value changed the result");
  }
  return 0;
}

}  // namespace veldan::fuzz
