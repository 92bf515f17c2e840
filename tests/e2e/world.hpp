#pragma once
// An end-to-end world for the built launcher: the project API (catalogue and telemetry sink)
// and a bundle service on loopback, a base path in a temporary directory, and a Java runtime
// bundle whose bin/java is a script that records how it was started.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/support/bundle_fixture.hpp"
#include "tests/support/fault_host.hpp"
#include "tests/support/support.hpp"

namespace veldan::testing {

class World {
  // First, so that they outlive the servers whose handlers record into them.
  std::mutex mu_;
  std::vector<nlohmann::json> events_;

 public:
  World();

  HttpServer api;
  HttpServer bundles;
  TempDir tmp;
  std::string base;        // the base path (tmp/base)
  std::string recordPath;  // where the stub java writes what it saw

  // Publishes a manifest at "<bundles>/<name>/" with content files under /files/.
  void Publish(const std::string& name, const std::string& code, const std::string& version,
               const std::vector<ManifestFile>& files);
  // The catalogue served at /api/channels.
  void SetCatalogue(const nlohmann::json& catalogue);
  // A catalogue with one channel "live" (default) on this world's bundle service.
  nlohmann::json DefaultCatalogue() const;
  // Publishes the stub Java runtime for the build's OS/arch and a client and server bundle.
  void PublishGame();
  std::string JreName(int java = 17) const;
  // The launcher update bundle of the project "orkam".
  std::string UpdateBundle() const;
  // "/<UpdateBundle>/": its manifest's path on the bundle service, and its folder on the download site.
  std::string UpdateBundlePath() const;

  // The launcher build that Veldan and StartVeldan run: the real one, or VeldanQuickBin() for
  // a test that would otherwise wait out the real time limits.
  std::string launcher = VeldanBin();

  // Runs the launcher with args (plus --api-url and --base-path unless given).
  RunResult Veldan(std::vector<std::string> args, RunOptions opts = {});
  // The same for a launcher binary at program (a copy installed elsewhere).
  RunResult Launch(const std::string& program, std::vector<std::string> args, RunOptions opts = {});

  // Starts the launcher headless without waiting for it (its output goes to the null device),
  // for a test that ends it by its pid.
  pid_t StartVeldan();

  // Telemetry events received so far, in order.
  std::vector<nlohmann::json> Events();
  std::vector<std::string> EventNames();

  // What the stub java recorded: "cwd=...", "arg=...", "mark=...", "updated=..." (the
  // loop guard variable) lines; waits for it.
  std::vector<std::string> JavaRecord(std::chrono::milliseconds wait = std::chrono::seconds(10));
};

// The stub java program (a POSIX shell script).
std::string StubJava();

// A bundle service on a FaultHost: manifests at /<name>/, content at /files/<digest>.
void PublishOn(FaultHost& host, const std::string& name, const std::vector<ManifestFile>& files);

// The world with its bundle service on a FaultHost: the runtime and a client bundle.
struct FaultyWorld {
  World w;
  FaultHost host;

  std::vector<ManifestFile> Client(const std::string& jar) const;
  // The runtime, the client with this jar, and the catalogue that names the host.
  void PublishGame(const std::string& jar = "client jar v1");
  // A headless client run without the update check.
  RunResult Run(RunOptions opts = {});
};

// The installed bundles under base: what the launcher keeps in its own folder (the lock,
// partials waiting for a resume) is not part of them.
std::map<std::string, std::string> Bundles(const std::string& base);

// The absolute path of a program found on PATH, or "" when there is none.
std::string FindProgram(const std::string& name);

// A private X server (Xvfb) for one test, so that windows and key presses of tests running
// side by side never meet. Ended by its pid on destruction.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // Empty when Xvfb or xdotool is missing or the server did not come up; why() says which.
  bool ok() const { return !name_.empty(); }
  const std::string& why() const { return why_; }
  // "DISPLAY=:N", for a launcher's environment.
  std::string env() const { return "DISPLAY=" + name_; }

  // Titles of the dialogs (Tk message boxes) shown now.
  std::vector<std::string> Dialogs();
  // Waits up to timeout for a dialog titled title, then presses key (xdotool's name:
  // "Return" for the default button, "Escape" for Cancel) in it until it has gone. True
  // when a dialog so titled appeared and went.
  bool Answer(const std::string& title, const std::string& key,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  RunResult xdotool(const std::vector<std::string>& args);
  std::vector<std::string> dialogWindows();

  pid_t pid_ = -1;
  std::string name_;
  std::string why_;
  std::string xdotool_;
};

}  // namespace veldan::testing
