// veldan-devserver: serves a publication directory and the project API on 127.0.0.1, for
// development and demonstrations. Production serves the same directory from a static host.
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/publish/publish.hpp"
#include "internal/signing/key.hpp"
#include "internal/signing/signature.hpp"

namespace {

using namespace veldan;
using Json = nlohmann::ordered_json;  // keeps the sender's key order when echoing extras

constexpr const char* bindHost = "127.0.0.1";
constexpr const char* bundlePrefix = "/bundles";
constexpr const char* basePlaceholder = "{{base}}";

std::mutex outMu;

void serveFile(httplib::Response& res, const std::string& path, const char* type, const char* cacheControl) {
  auto body = fsx::ReadFile(path);
  if (!body) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", cacheControl);
  res.set_content(std::move(*body), type);
}

// The events of one batch, one line each: the name, then the extra record compactly.
errors::Result<std::string> telemetryLines(const std::string& body) {
  try {
    const Json doc = Json::parse(body);
    if (!doc.is_object() || !doc.contains("events") || !doc["events"].is_array()) {
      return errors::Fail(errors::New("batch is not an object with an \"events\" array"));
    }
    std::string out;
    for (const auto& ev : doc["events"]) {
      if (!ev.is_object() || !ev.contains("event") || !ev["event"].is_string()) {
        return errors::Fail(errors::New("event without an \"event\" name"));
      }
      out += ev["event"].get<std::string>();
      if (ev.contains("extra") && !ev["extra"].is_null()) {
        out += " " + ev["extra"].dump(-1, ' ', false, Json::error_handler_t::replace);
      }
      out += "\n";
    }
    return out;
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(fmt::format("invalid JSON: {}", e.what())));
  }
}

void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("not found\n", "text/plain");
}

// A 200 JSON answer that is never kept by a cache, or the error that stands in its place.
void serveDocument(httplib::Response& res, errors::Result<std::string> body) {
  if (!body) {
    res.status = 500;
    res.set_content(body.error().Message() + "\n", "text/plain");
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_content(std::move(*body), "application/json");
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, channelsFile, keyFile;
  int port = 0;
  CLI::App app{
      "Serves on 127.0.0.1, for development only:\n"
      "  GET  /api/channels             the channels file (\"{{base}}\" in it becomes this server's URL)\n"
      "  GET  /api/channels.sig/<sha256> its signature: made with --sign-key, else <channels>.sig/<sha256>\n"
      "  GET  /bundles/<name>/          <dir>/manifests/<name>/index.json\n"
      "  GET  /bundles/<name>/sig/<sha256> <dir>/manifests/<name>/sig/<sha256>\n"
      "  GET  /content/<aa>/<sha256>    <dir>/content/<aa>/<sha256>\n"
      "  POST /api/<project>/telemetry  prints each event on a line; answers 204\n"
      "The first line of standard output is the server's URL.",
      "veldan-devserver"};
  app.add_option("--dir", dir, "publication directory written by veldan-publish")
      ->required()
      ->check(CLI::ExistingDirectory);
  app.add_option("--channels", channelsFile, "channel catalogue JSON served at /api/channels")
      ->check(CLI::ExistingFile);
  app.add_option("--port", port, "port on 127.0.0.1; 0 picks a free one")->check(CLI::Range(0, 65535));
  app.add_option("--sign-key", keyFile,
                 "sign the catalogue as served (after filling in {{base}}) with this private key")
      ->needs("--channels");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  std::optional<signing::PrivateKey> signKey;
  // One serial for the server's life, as a file on a static host would have: a later server
  // signs with a higher one.
  const int64_t serial = signing::NextSerial(0, signing::Now());
  if (!keyFile.empty()) {
    auto key = signing::PrivateKey::Load(keyFile);
    if (!key) {
      std::fprintf(stderr, "veldan-devserver: %s\n", key.error().Message().c_str());
      return 1;
    }
    signKey.emplace(std::move(*key));
  }

  // SIGINT and SIGTERM are taken by a thread of their own; the mask is inherited by every
  // thread started after this point.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  httplib::Server svr;
  // A launcher keeps a pool of connections open (16 by default), each holding a thread.
  svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
  std::string base;

  // The catalogue as served: the file with this server's URL filled in.
  auto catalogue = [&]() -> errors::Result<std::string> {
    auto body = fsx::ReadFile(channelsFile);
    if (!body) return body;
    replaceAll(*body, basePlaceholder, base);
    return body;
  };

  svr.Get("/api/channels", [&](const httplib::Request&, httplib::Response& res) {
    if (channelsFile.empty()) {
      res.status = 404;
      res.set_content("no channels file given\n", "text/plain");
      return;
    }
    serveDocument(res, catalogue());
  });

  svr.Get("/api/channels\\.sig/([0-9a-f]{64})", [&](const httplib::Request& req, httplib::Response& res) {
    if (channelsFile.empty()) return notFound(res);
    const std::string sha = req.matches[1];
    if (!signKey) {
      // What veldan-publish sign wrote beside the file.
      serveFile(res, paths::Join(channelsFile + ".sig", sha), "application/json",
                "public, max-age=31536000, immutable");
      return;
    }
    auto body = catalogue();
    if (!body) return notFound(res);
    // Only the catalogue as it is now is signed: an older one has no signature here.
    auto have = digest::Sha256Hex(*body);
    if (!have || *have != sha) return notFound(res);
    const signing::Statement st{
        .kind = fetch::Kind::Catalogue, .name = "", .serial = serial, .expires = std::nullopt, .sha256 = sha};
    serveDocument(res, signing::Sign(st, *signKey));
  });

  svr.Get(fmt::format("{}/(.+)/sig/([0-9a-f]{{64}})", bundlePrefix),
          [&](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1];
            if (publish::CheckBundleName(name)) return notFound(res);
            // A signature names the bytes it signs and never changes.
            serveFile(res, paths::Join(dir, publish::SignaturePath(name, std::string(req.matches[2]))),
                      "application/json", "public, max-age=31536000, immutable");
          });

  svr.Get(fmt::format("{}/(.+)/", bundlePrefix), [&](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    if (publish::CheckBundleName(name)) return notFound(res);
    serveFile(res, paths::Join(dir, publish::ManifestPath(name)), "application/json", "no-cache");
  });

  svr.Get("/content/([0-9a-f]{2})/([0-9a-f]{64})", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string sha = req.matches[2];
    if (sha.substr(0, 2) != req.matches[1]) return notFound(res);
    // Objects are named by their content and never change.
    serveFile(res, paths::Join(dir, publish::ContentPath(sha)), "application/octet-stream",
              "public, max-age=31536000, immutable");
  });

  svr.Post("/api/([^/]+)/telemetry", [&](const httplib::Request& req, httplib::Response& res) {
    auto lines = telemetryLines(req.body);
    std::lock_guard lock(outMu);
    if (!lines) {
      std::fprintf(stderr, "veldan-devserver: telemetry for %s refused: %s\n", std::string(req.matches[1]).c_str(),
                   lines.error().Message().c_str());
      res.status = 400;
      return;
    }
    std::fputs(lines->c_str(), stdout);
    std::fflush(stdout);
    res.status = 204;
  });

  // A small answer's body would otherwise wait behind its headers for the client's delayed
  // acknowledgement, some 40 ms on a kept-alive connection: longer than serving it.
  svr.set_tcp_nodelay(true);
  // A client fetching a bundle file by file keeps its connection, as a CDN lets it, instead of
  // connecting anew every five requests.
  svr.set_keep_alive_max_count(1000);

  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::lock_guard lock(outMu);
    std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
  });

  // cpp-httplib listens with a backlog of 5, and a launcher opens its 16 connections at once:
  // the connections the queue drops are tried again only after a second. The listening socket
  // gets the system's largest backlog once it is bound.
  int listening = -1;
  svr.set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  int bound = port;
  if (port == 0) {
    bound = svr.bind_to_any_port(bindHost);
  } else if (!svr.bind_to_port(bindHost, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    std::fprintf(stderr, "veldan-devserver: cannot listen on %s:%d\n", bindHost, port);
    return 1;
  }
  if (listening >= 0) ::listen(listening, SOMAXCONN);
  base = fmt::format("http://{}:{}", bindHost, bound);
  {
    std::lock_guard lock(outMu);
    std::printf("%s\n", base.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "serving %s: bundle service %s%s, project API %s\n", dir.c_str(), base.c_str(), bundlePrefix,
                 base.c_str());
  }

  // Nothing here needs a graceful end, and waiting for idle keep-alive connections would
  // hold the stop for seconds: finish the line being printed and leave.
  std::thread([stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::lock_guard lock(outMu);
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
  svr.listen_after_bind();
  return 0;
}
