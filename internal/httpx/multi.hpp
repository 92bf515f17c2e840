#pragma once
// Many GETs at once through libcurl's multi interface, driven by one thread of its own: HTTP/2
// streams share one connection where the server offers it (ALPN over TLS), otherwise up to
// maxPerHost connections per host are opened and kept for reuse. Once an origin (scheme, host
// and port) has answered over HTTP/2, up to maxStreams of its transfers run at once as streams
// of that connection, beside the others: over a round trip, a stream waits for its answer as a
// connection does, and streams cost no handshake. Each transfer has the time
// limits, the redirect and protocol rules, the proxy, trust store and rate cap and the errors of
// Client::Get; the transfers that run at once share the low-speed limit, and under a rate cap
// they take turns.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/httpx/client.hpp"

namespace veldan::httpx {

// The transfers of one origin run at once over its multiplexed connection, unless the caller
// says otherwise: at 20 and 50 ms round trips 64 streams took 0.53-0.70 of the time of 16 and
// 0.77-0.89 of that of 32, and 128 were no faster (1.07 of 64's time, more memory).
inline constexpr long defaultMaxStreams = 64;

// What a transfer ended by Cancel or by the Multi's end reports.
inline const errors::Error errCancelled = errors::New("transfer cancelled");

class Multi {
 public:
  using DoneFunc = std::function<void(const errors::Result<Response>&)>;

  // At most maxPerHost transfers run at once, and besides them at most maxStreams for each
  // origin known to multiplex; the others wait their turn in order.
  Multi(Options opts, long maxPerHost, long maxStreams = defaultMaxStreams);
  // Ends every transfer still waiting or running (their DoneFunc gets errCancelled) and the
  // thread.
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Starts GET url with the extra header lines once delay has passed. onHead, onBody and onDone
  // run on the Multi's thread, onDone exactly once, last; they must not call back into this
  // Multi's destructor. Safe from any thread. Returns the transfer's id for Cancel.
  uint64_t Get(std::string url, std::vector<std::string> headers, HeadFunc onHead, BodyFunc onBody, DoneFunc onDone,
               std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // Ends the transfer soon; its DoneFunc gets errCancelled unless it had finished already.
  void Cancel(uint64_t id);

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veldan::httpx
