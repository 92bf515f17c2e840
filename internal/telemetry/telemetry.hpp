#pragma once
// The telemetry sender: events of a run, queued without blocking and posted in batches by
// one background task.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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
// What a run keeps of the events it could not send, the newest first.
inline constexpr size_t maxUnsentEvents = 1000;
inline constexpr size_t maxUnsentBytes = 1 << 20;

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

  // From now on the events this run cannot send (no connection, a refusal, posting stopped)
  // are kept in the file at path (one event a line, at most maxUnsentEvents and maxUnsentBytes,
  // the newest kept), and the events an earlier run kept there are posted first, whenever
  // the queue has nothing waiting. The file's folder must exist; a file that cannot be read
  // or written costs a warning. Any thread, once, before Close or Abandon.
  void KeepUnsentIn(const std::string& path);

  // Queues "VELDAN_CLOSED" (waiting for room), closes the queue, and returns once the
  // background task has posted everything and ended; what it could not post is kept (see
  // KeepUnsentIn). Earlier runs' events still waiting are posted until one post fails. Called
  // once.
  void Close();

  // For a process that ends now without Close (the window closed): keeps every event not yet
  // posted in the file of KeepUnsentIn, without posting or waiting for a post under way.
  // Any thread, once; the sender takes no event afterwards.
  void Abandon();

  ~Sender();

 private:
  friend std::shared_ptr<Sender> NewSender(std::string, uuid::UUID, std::string, std::string, httpx::Options,
                                           std::chrono::milliseconds);
  Sender() = default;
  Event makeEvent(const EventType& event, Extra extra) const;
  void enqueue(Event event, bool block);
  void startWorker();
  // Posts one body of encoded events; false when they did not arrive.
  bool sendBatch(const std::vector<std::string>& events);
  // The unsent events of this run and the earlier ones still waiting, to the file. Under mu.
  void writeUnsent();

  std::string url;
  uuid::UUID session;
  std::string project;
  std::string version;
  std::shared_ptr<httpx::Client> client;
  std::unique_ptr<chans::Chan<Event>> events;
  std::chrono::milliseconds interval{flushInterval};
  std::atomic<bool> posting{true};
  std::thread worker;

  std::mutex mu;
  std::string unsentPath;           // under mu; empty: nowhere to keep them
  std::deque<std::string> backlog;  // under mu: earlier runs' events, encoded, oldest first
  std::vector<std::string> held;    // under mu: this run's events in the batch being gathered
  size_t drainedAt = 0;             // under mu: where in held the events Abandon took from the queue begin
  std::deque<std::string> unsent;   // under mu: this run's events that could not be posted
  bool abandoned = false;           // under mu
};

// Creates the sender and starts its background task. opts and interval let tests shorten
// the client's limits and the flush period.
std::shared_ptr<Sender> NewSender(std::string url, uuid::UUID session, std::string project, std::string version,
                                  httpx::Options opts = {}, std::chrono::milliseconds interval = flushInterval);

}  // namespace veldan::telemetry
