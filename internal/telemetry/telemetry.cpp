#include "internal/telemetry/telemetry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/fsx/fsx.hpp"
#include "internal/logging/logging.hpp"
#include "internal/textx/utf8.hpp"

namespace veldan::telemetry {
namespace {

using OJson = nlohmann::ordered_json;

// Text of any origin goes out as valid UTF-8, every ill-formed part replaced by U+FFFD, so
// that a bad byte in an error message never costs the batch.
std::string text(const std::string& s) { return textx::ReplaceInvalidUTF8(s); }

OJson extraJson(const Extra& extra) {
  return std::visit(
      [](const auto& x) -> OJson {
        using T = std::decay_t<decltype(x)>;
        OJson o = OJson::object();
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, VeldanError>) {
          o["error"] = text(x.Error);
        } else if constexpr (std::is_same_v<T, VeldanBundle>) {
          o["updater"] = text(x.Updater);
          o["bundle"] = text(x.Bundle);
        } else if constexpr (std::is_same_v<T, VeldanTarget>) {
          o["target"] = text(x.Target);
          o["os"] = text(x.OS);
          o["arch"] = text(x.Arch);
        } else if constexpr (std::is_same_v<T, VeldanUpdate>) {
          o["from"] = text(x.From);
          o["to"] = text(x.To);
          if (!x.Error.empty()) o["error"] = text(x.Error);
        }
        return o;
      },
      extra);
}

// Escapes that keep the body safe to embed in HTML. In compact JSON these characters only
// occur inside strings, so replacing them in the text is exact.
std::string htmlSafe(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    switch (textx::DecodeRune(s, i).value_or(0)) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        out.append(s, at, i - at);
    }
  }
  return out;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One event as it stands in a batch (and a line of the unsent file).
errors::Result<std::string> encodeEvent(const Event& e) {
  try {
    OJson o = OJson::object();
    o["session"] = e.Session.String();
    o["timestamp"] = e.Timestamp;
    o["event"] = text(e.Event);
    o["version"] = text(e.Version);
    o["extra"] = extraJson(e.Extra);
    return htmlSafe(o.dump(-1, ' ', false, OJson::error_handler_t::strict));
  } catch (const std::exception& ex) {
    return errors::Fail(errors::New(std::string("json: ") + ex.what()));
  }
}

// Compact JSON has no line break outside strings, and the escapes keep them out of strings:
// the encoded events join as they are.
std::string batchBody(const std::vector<std::string>& events) {
  std::string body = "{\"events\":[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) body.push_back(',');
    body += events[i];
  }
  return body + "]}";
}

// A line of the unsent file that is one JSON object, as an earlier run wrote it.
bool eventLine(const std::string& line) {
  if (line.empty() || line.front() != '{') return false;
  try {
    return OJson::parse(line).is_object();
  } catch (const std::exception&) {
    return false;
  }
}

// The wake-up that KeepUnsentIn queues: no event of its own.
bool wakeMarker(const Event& e) { return e.Event.empty(); }

}  // namespace

errors::Result<std::string> EncodeBatch(const std::vector<Event>& events) {
  std::vector<std::string> encoded;
  for (const auto& e : events) {
    auto one = encodeEvent(e);
    if (!one) return errors::Fail(one.error());
    encoded.push_back(std::move(*one));
  }
  return batchBody(encoded);
}

std::shared_ptr<Sender> NewSender(std::string url, uuid::UUID session, std::string project, std::string version,
                                  httpx::Options opts, std::chrono::milliseconds interval) {
  std::shared_ptr<Sender> s(new Sender());
  s->url = std::move(url);
  s->session = session;
  s->project = std::move(project);
  s->version = std::move(version);
  s->client = httpx::NewClient(opts);
  s->events = std::make_unique<chans::Chan<Event>>(eventBufferSize);
  s->interval = interval;
  s->startWorker();
  return s;
}

Sender::~Sender() {
  if (worker.joinable()) {
    events->Close();
    worker.join();
  }
}

Event Sender::makeEvent(const EventType& event, Extra extra) const {
  return Event{session, nowMillis(), event, version, std::move(extra)};
}

void Sender::SendEvent(const EventType& event, Extra extra) { enqueue(makeEvent(event, std::move(extra)), false); }

void Sender::enqueue(Event event, bool block) {
  if (block) {
    events->Send(std::move(event));
    return;
  }
  const std::string name = event.Event;
  if (!events->TrySend(std::move(event))) {
    logging::Warn("Telemetry queue full, dropping event", {logging::F("event", name)});
  }
}

void Sender::startWorker() {
  worker = std::thread([this] {
    // Best effort: a batch that memory cannot carry just now stays unsent, never the process.
    auto post = [&](const std::vector<std::string>& batch) {
      try {
        return sendBatch(batch);
      } catch (const std::exception&) {
        return false;
      }
    };
    // This run's gathered batch: posted, or else kept as unsent.
    auto postHeld = [&] {
      std::vector<std::string> batch;
      {
        std::lock_guard lock(mu);
        batch.swap(held);
      }
      if (batch.empty() || post(batch)) return;
      std::lock_guard lock(mu);
      unsent.insert(unsent.end(), batch.begin(), batch.end());
      while (unsent.size() > maxUnsentEvents) unsent.pop_front();
      if (abandoned) writeUnsent();
    };
    // One batch of earlier runs' events; false when there was none or it did not arrive.
    auto postBacklog = [&] {
      std::vector<std::string> batch;
      {
        std::lock_guard lock(mu);
        for (size_t i = 0; i < backlog.size() && i < maxBatchSize; ++i) batch.push_back(backlog[i]);
      }
      if (batch.empty() || !posting || !post(batch)) return false;
      // Taken off only once posted, so that Abandon keeps them while the post is under way.
      std::lock_guard lock(mu);
      for (size_t i = 0; i < batch.size() && !backlog.empty(); ++i) backlog.pop_front();
      return true;
    };
    auto backlogWaiting = [&] {
      std::lock_guard lock(mu);
      return !backlog.empty();
    };
    bool backlogFailed = false;  // no more tries this run once one failed
    auto nextTick = std::chrono::steady_clock::now() + interval;
    while (true) {
      std::optional<Event> ev;
      // Earlier runs' events go whenever nothing of this run waits.
      const bool catchUp = !backlogFailed && backlogWaiting();
      const auto st = events->RecvUntil(catchUp ? std::chrono::steady_clock::now() : nextTick, ev);
      if (st == chans::Chan<Event>::Status::Timeout) {
        if (catchUp && std::chrono::steady_clock::now() < nextTick) {
          backlogFailed = !postBacklog();
          continue;
        }
        // The timer is periodic: posting a full batch does not reset it.
        while (nextTick <= std::chrono::steady_clock::now()) nextTick += interval;
        postHeld();
        continue;
      }
      if (st == chans::Chan<Event>::Status::Closed) break;
      if (wakeMarker(*ev)) continue;
      auto encoded = encodeEvent(*ev);
      if (!encoded) {
        logging::Error("Failed to marshal telemetry event",
                       {logging::Err(encoded.error()), logging::F("event", ev->Event)});
        continue;
      }
      size_t gathered = 0;
      {
        std::lock_guard lock(mu);
        if (abandoned) {
          // Taken from the queue just before Abandon drained it: kept all the same, and ahead of
          // the later events that Abandon took.
          drainedAt = std::min(drainedAt, held.size());
          held.insert(held.begin() + static_cast<std::ptrdiff_t>(drainedAt++), std::move(*encoded));
          writeUnsent();
        } else {
          held.push_back(std::move(*encoded));
        }
        gathered = held.size();
      }
      if (gathered >= maxBatchSize) postHeld();
    }
    postHeld();
    while (!backlogFailed && postBacklog()) {
    }
  });
}

bool Sender::sendBatch(const std::vector<std::string>& batch) {
  if (!posting) return false;
  const auto n = static_cast<int64_t>(batch.size());
  logging::Info("Send telemetry batch", {logging::F("events", n)});
  auto res = client->Post(url, "application/json", batchBody(batch));
  if (!res) {
    logging::Error("Failed to send telemetry batch", {logging::Err(res.error())});
    return false;
  }
  if (res->status < 200 || res->status > 299) {
    logging::Error("Telemetry server rejected batch", {logging::F("code", static_cast<int64_t>(res->status))});
    return false;
  }
  return true;
}

void Sender::KeepUnsentIn(const std::string& path) {
  std::deque<std::string> earlier;
  auto content = fsx::ReadRegular(path, 2 * maxUnsentBytes);
  if (content) {
    size_t start = 0;
    while (start < content->size()) {
      size_t end = content->find('\n', start);
      if (end == std::string::npos) end = content->size();
      std::string line = content->substr(start, end - start);
      if (eventLine(line)) earlier.push_back(std::move(line));
      start = end + 1;
    }
  } else if (content.error().Message().find(std::strerror(ENOENT)) == std::string::npos) {
    logging::Warn("Cannot read unsent telemetry", {logging::Err(content.error())});
  }
  {
    std::lock_guard lock(mu);
    unsentPath = path;
    backlog = std::move(earlier);
  }
  // Wakes the task, so that the earlier events need not wait for this run's next one.
  Event wake;
  (void)events->TrySend(std::move(wake));
}

void Sender::writeUnsent() {
  if (unsentPath.empty()) return;
  std::vector<std::string> keep(backlog.begin(), backlog.end());
  keep.insert(keep.end(), unsent.begin(), unsent.end());
  keep.insert(keep.end(), held.begin(), held.end());
  // The newest events count most: the oldest go first.
  size_t from = keep.size() > maxUnsentEvents ? keep.size() - maxUnsentEvents : 0;
  size_t bytes = 0;
  for (size_t i = keep.size(); i > from; --i) {
    bytes += keep[i - 1].size() + 1;
    if (bytes > maxUnsentBytes) {
      from = i;
      break;
    }
  }
  std::string content;
  for (size_t i = from; i < keep.size(); ++i) content += keep[i] + "\n";
  if (auto err = fsx::ReplaceFile(unsentPath, content)) {
    logging::Warn("Cannot keep unsent telemetry", {logging::Err(err)});
  }
}

void Sender::Close() {
  enqueue(makeEvent("VELDAN_CLOSED", {}), true);
  events->Close();
  if (worker.joinable()) worker.join();
  std::lock_guard lock(mu);
  if (!abandoned) writeUnsent();
}

void Sender::Abandon() {
  std::lock_guard lock(mu);
  if (abandoned) return;
  abandoned = true;
  posting = false;
  // What the task has not taken yet; it may still post the batch it holds, and then the next
  // run posts those events a second time rather than never.
  drainedAt = held.size();
  while (std::optional<Event> ev = events->TryRecv()) {
    if (wakeMarker(*ev)) continue;
    if (auto encoded = encodeEvent(*ev)) held.push_back(std::move(*encoded));
  }
  writeUnsent();
}

}  // namespace veldan::telemetry
