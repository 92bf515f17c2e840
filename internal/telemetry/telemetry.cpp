#include "internal/telemetry/telemetry.hpp"

#include <nlohmann/json.hpp>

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

}  // namespace

errors::Result<std::string> EncodeBatch(const std::vector<Event>& events) {
  try {
    OJson list = OJson::array();
    for (const auto& e : events) {
      OJson o = OJson::object();
      o["session"] = e.Session.String();
      o["timestamp"] = e.Timestamp;
      o["event"] = text(e.Event);
      o["version"] = text(e.Version);
      o["extra"] = extraJson(e.Extra);
      list.push_back(std::move(o));
    }
    OJson body = OJson::object();
    body["events"] = std::move(list);
    return htmlSafe(body.dump(-1, ' ', false, OJson::error_handler_t::strict));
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
    batch.reserve(maxBatchSize);
    // Best effort: a batch that memory cannot carry just now is dropped, never the process.
    auto post = [&] {
      try {
        sendBatch(batch);
      } catch (const std::exception&) {
      }
      batch.clear();
    };
    auto nextTick = std::chrono::steady_clock::now() + interval;
    while (true) {
      std::optional<Event> ev;
      const auto st = events->RecvUntil(nextTick, ev);
      if (st == chans::Chan<Event>::Status::Timeout) {
        // The timer is periodic: posting a full batch does not reset it.
        while (nextTick <= std::chrono::steady_clock::now()) nextTick += interval;
        if (!batch.empty()) post();
        continue;
      }
      if (st == chans::Chan<Event>::Status::Closed) break;
      batch.push_back(std::move(*ev));
      if (batch.size() >= maxBatchSize) post();
    }
    if (!batch.empty()) post();
  });
}

void Sender::sendBatch(const std::vector<Event>& batch) {
  if (!posting) return;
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
