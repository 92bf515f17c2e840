#pragma once
// The telemetry sender: events of a run, queued without blocking and posted in batches by
// one background task.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/chans/chan.hpp"
#include "internal/errors/errors.hpp"
#include "internal/httpx/client.hpp"
#include "internal/uuid/uuid.hpp"

namespace veldan::telemetry {

using EventType = std::string;

struct VeldanError {
  std::string Error;
};
struct VeldanBundle {
  std::string Updater;
  std::string Bundle;
};
struct VeldanTarget {
  std::string Target;
  std::string OS;
  std::string Arch;
};
struct VeldanUpdate {
  std::string From;
  std::string To;
  std::string Error;  // left out of the JSON when empty
};
using Extra = std::variant<std::monostate, VeldanError, VeldanBundle, VeldanTarget, VeldanUpdate>;

struct Event {
  uuid::UUID Session;
  int64_t Timestamp = 0;  // milliseconds since the Unix epoch
  EventType Event;
  std::string Version;
  telemetry::Extra Extra;
};

inline constexpr size_t eventBufferSize = 64;
inline constexpr size_t maxBatchSize = 5;
inline constexpr std::chrono::milliseconds flushInterval{5000};

// The body of one POST: {"events":[...]}, compact, keys in field order, with <, >, &,
// U+2028 and U+2029 escaped and invalid UTF-8 replaced by U+FFFD.
errors::Result<std::string> EncodeBatch(const std::vector<Event>& events);

class Sender {
 public:
  // Queues the event without waiting; drops it with a warning when the queue is full.
  // Any thread; never after Close.
  void SendEvent(const EventType& event, Extra extra = {});

  // From now on batches are dropped instead of posted, silently: an offline run reaches no
  // server. Any thread.
  void StopPosting() { posting = false; }

  // Queues "VELDAN_CLOSED" (waiting for room), closes the queue, and returns once the
  // background task has posted everything and ended. Called once.
  void Close();

  ~Sender();

 private:
  friend std::shared_ptr<Sender> NewSender(std::string, uuid::UUID, std::string, std::string, httpx::Options,
                                           std::chrono::milliseconds);
  Sender() = default;
  Event makeEvent(const EventType& event, Extra extra) const;
  void enqueue(Event event, bool block);
  void startWorker();
  void sendBatch(const std::vector<Event>& events);

  std::string url;
  uuid::UUID session;
  std::string project;
  std::string version;
  std::shared_ptr<httpx::Client> client;
  std::unique_ptr<chans::Chan<Event>> events;
  std::chrono::milliseconds interval{flushInterval};
  std::atomic<bool> posting{true};
  std::thread worker;
};

// Creates the sender and starts its background task. opts and interval let tests shorten
// the client's limits and the flush period.
std::shared_ptr<Sender> NewSender(std::string url, uuid::UUID session, std::string project, std::string version,
                                  httpx::Options opts = {}, std::chrono::milliseconds interval = flushInterval);

}  // namespace veldan::telemetry
