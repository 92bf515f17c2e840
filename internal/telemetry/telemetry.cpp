#include "internal/telemetry/telemetry.hpp"

#include <nlohmann/json.hpp>

#include "internal/logging/logging.hpp"

namespace veldan::telemetry {
namespace {

using OJson = nlohmann::ordered_json;

OJson extraJson(const Extra& extra) {
  return std::visit(
      [](const auto& x) -> OJson {
        using T = std::decay_t<decltype(x)>;
        OJson o = OJson::object();
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, VeldanError>) {
          o["error"] = x.Error;
        } else if constexpr (std::is_same_v<T, VeldanBundle>) {
          o["updater"] = x.Updater;
          o["bundle"] = x.Bundle;
        } else if constexpr (std::is_same_v<T, VeldanTarget>) {
          o["target"] = x.Target;
          o["os"] = x.OS;
          o["arch"] = x.Arch;
        } else if constexpr (std::is_same_v<T, VeldanUpdate>) {
          o["from"] = x.From;
          o["to"] = x.To;
          if (!x.Error.empty()) o["error"] = x.Error;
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
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

errors::Result<std::string> EncodeBatch(const std::vector<Event>& events) {
  try {
    OJson list = OJson::array();
    for (const auto& e : events) {
      OJson o = OJson::object();
      o["session"] = e.Session.String();
      o["timestamp"] = e.Timestamp;
      o["event"] = e.Event;
      o["version"] = e.Version;
      o["extra"] = extraJson(e.Extra);
      list.push_back(std::move(o));
    }
    OJson body = OJson::object();
    body["events"] = std::move(list);
    return htmlSafe(body.dump(-1, ' ', false, OJson::error_handler_t::replace));
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(std::string("json: ") + e.what()));
  }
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
    std::vector<Event> batch;
    auto nextTick = std::chrono::steady_clock::now() + interval;
    while (true) {
      std::optional<Event> ev;
      const auto st = events->RecvUntil(nextTick, ev);
      if (st == chans::Chan<Event>::Status::Timeout) {
        // The timer is periodic: posting a full batch does not reset it.
        while (nextTick <= std::chrono::steady_clock::now()) nextTick += interval;
        if (!batch.empty()) {
          sendBatch(batch);
          batch.clear();
        }
        continue;
      }
      if (st == chans::Chan<Event>::Status::Closed) break;
      batch.push_back(std::move(*ev));
      if (batch.size() >= maxBatchSize) {
        sendBatch(batch);
        batch.clear();
      }
    }
    if (!batch.empty()) sendBatch(batch);
  });
}

void Sender::sendBatch(const std::vector<Event>& batch) {
  const auto n = static_cast<int64_t>(batch.size());
  auto body = EncodeBatch(batch);
  if (!body) {
    logging::Error("Failed to marshal telemetry batch", {logging::Err(body.error()), logging::F("events", n)});
    return;
  }
  logging::Info("Send telemetry batch", {logging::F("events", n)});
  auto res = client->Post(url, "application/json", *body);
  if (!res) {
    logging::Error("Failed to send telemetry batch", {logging::Err(res.error())});
    return;
  }
  if (res->status < 200 || res->status > 299) {
    logging::Error("Telemetry server rejected batch", {logging::F("code", static_cast<int64_t>(res->status))});
  }
}

void Sender::Close() {
  enqueue(makeEvent("VELDAN_CLOSED", {}), true);
  events->Close();
  if (worker.joinable()) worker.join();
}

}  // namespace veldan::telemetry
