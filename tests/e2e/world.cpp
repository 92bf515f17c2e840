#include "tests/e2e/world.hpp"

#include <thread>

#include "buildinfo/buildinfo.hpp"

namespace veldan::testing {

std::string StubJava() {
  return R"SH(#!/bin/sh
rec="${VELDAN_TEST_RECORD:?}"
{
  printf 'cwd=%s\n' "$(pwd)"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'mark=%s\n' "${VELDAN_TEST_MARK:-}"
} > "$rec.tmp" && mv "$rec.tmp" "$rec"
exit "${VELDAN_TEST_JAVA_EXIT:-0}"
)SH";
}

World::World() {
  base = tmp / "base";
  recordPath = tmp / "java-record.txt";
  api.Post("/api/.*/telemetry", [this](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::lock_guard lock(mu_);
    if (body.is_object() && body.contains("events")) {
      for (const auto& e : body["events"]) events_.push_back(e);
    }
    res.status = 204;
  });
}

void World::Publish(const std::string& name, const std::string& code, const std::string& version,
                    const std::vector<PubFile>& files) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : files) {
    const std::string sha = Sha256Hex(f.content);
    bundles.Serve("/files/" + sha, f.content);
    list.push_back({{"Path", f.path}, {"Url", bundles.url() + "/files/" + sha},
                    {"Size", f.content.size()}, {"Sha256", sha}});
  }
  nlohmann::json m = {{"ManifestVersion", 1}, {"Version", version}, {"Name", name + " bundle"},
                      {"Code", code}, {"Executable", false}, {"FastLoad", nullptr}, {"Files", list}};
  bundles.Serve("/" + name + "/", m.dump(), 200, "application/json");
}

void World::SetCatalogue(const nlohmann::json& catalogue) {
  api.Serve("/api/channels", catalogue.dump(), 200, "application/json");
}

nlohmann::json World::DefaultCatalogue() const {
  return {{"default", "live"},
          {"channels",
           {{"live",
             {{"updater", bundles.url()}, {"java", 17}, {"client", "game-client"}, {"server", "game-server"},
              {"environment", "live"}, {"client_main_class", "app.Main"},
              {"server_main_class", "app.ServerMain"}, {"client_java_args", {"-Xmx2G", "-Xss1M"}},
              {"server_java_args", {"-Xmx4G"}}}}}}};
}

std::string World::JreName(int java) const {
  return "quorin/jre-" + std::to_string(java) + "-" + buildinfo::buildOS + "-" + buildinfo::buildArch;
}

void World::PublishGame() {
  Publish(JreName(), "jre", "17.0.1", {{"bin/java", StubJava()}, {"lib/modules", "runtime modules"}});
  Publish("game-client", "client", "1.0", {{"tessik/lib/game.jar", "client jar"}, {"assets/a.txt", "asset"}});
  Publish("game-server", "server", "1.0", {{"tessik-server/lib/server.jar", "server jar"}});
  // The launcher's own bundle at the running major version: no update required.
  Publish(UpdateBundle(), "veldan", std::string(buildinfo::appVersion) + ".9", {{"veldan.zip", "zip"}});
  SetCatalogue(DefaultCatalogue());
}

std::string World::UpdateBundle() const { return std::string("orkam/veldan-") + buildinfo::buildOS; }

RunResult World::Veldan(std::vector<std::string> args, RunOptions opts) {
  bool hasApi = false, hasBase = false;
  for (const auto& a : args) {
    hasApi |= a.starts_with("--api-url");
    hasBase |= a.starts_with("--base-path");
  }
  if (!hasApi) args.push_back("--api-url=" + api.url());
  if (!hasBase) args.push_back("--base-path=" + base);
  opts.env.push_back("VELDAN_TEST_RECORD=" + recordPath);
  opts.env.push_back("NO_COLOR=1");
  opts.unset.push_back("VELDAN_UPDATED");
  return Run(VeldanBin(), args, opts);
}

std::vector<nlohmann::json> World::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> World::EventNames() {
  std::vector<std::string> out;
  for (const auto& e : Events()) out.push_back(e["event"]);
  return out;
}

std::vector<std::string> World::JavaRecord(std::chrono::milliseconds wait) {
  WaitFor([&] { return Exists(recordPath); }, wait);
  std::vector<std::string> lines;
  const std::string text = ReadFile(recordPath);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

}  // namespace veldan::testing
