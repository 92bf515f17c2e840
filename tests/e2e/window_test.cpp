// The built launcher with its window, on an X server of the test's own, against loopback
// services. The window is found and answered from outside, as a user would, through xdotool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/buildinfo/buildinfo.hpp"
#include "tests/e2e/world.hpp"

namespace veldan::testing {
namespace {

using namespace std::chrono_literals;

// What needs skipping where no X server can be started and driven here.
std::string missingDesktop() {
  if (std::string(buildinfo::buildOS) == "darwin") return "the window is driven through X11 here";
  for (const char* program : {"Xvfb", "xdotool"}) {
    if (FindProgram(program).empty()) return std::string(program) + " is not installed (scripts/setup.sh installs it)";
  }
  return "";
}

RunResult onDisplay(const VirtualDisplay& d, const std::string& program, const std::vector<std::string>& args) {
  RunOptions opts;
  opts.env = {d.env()};
  opts.timeout = 10s;
  return Run(FindProgram(program), args, opts);
}

// The first visible window that xdotool finds with these search options, or "".
std::string findWindow(const VirtualDisplay& d, const std::vector<std::string>& search) {
  std::vector<std::string> args = {"search", "--onlyvisible"};
  args.insert(args.end(), search.begin(), search.end());
  const RunResult r = onDisplay(d, "xdotool", args);
  if (r.status != 0) return "";
  return r.out.substr(0, r.out.find('\n'));
}

std::string waitWindow(const VirtualDisplay& d, const std::vector<std::string>& search) {
  std::string id;
  WaitFor([&] { return !(id = findWindow(d, search)).empty(); }, 20s);
  return id;
}

// Holds a download in the middle of its body until released, so the window can be seen
// while the bar is part-way.
class Gate {
 public:
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  std::atomic<bool> reached{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The game client as a bundle whose big file is served through the gate.
void publishGatedClient(World& w, Gate& gate, const std::string& jar) {
  w.PublishGame();
  w.bundles.Get("/gated/game.jar", [&gate, jar](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(jar.size(), "application/octet-stream",
                             [&gate, jar](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t half = jar.size() / 2;
                               // Paced, so that offers of this bundle's progress span several
                               // ticks: an offer made while the slot still holds an earlier
                               // state is dropped, and the hold below sends none.
                               std::this_thread::sleep_for(5ms);
                               if (offset >= half && !gate.reached.exchange(true)) gate.Wait();
                               const size_t end = offset < half ? half : jar.size();
                               const size_t n = std::min({length, end - offset, size_t(64 * 1024)});
                               return sink.write(jar.data() + offset, n);
                             });
  });
  const std::vector<ManifestFile> files = {
      {.path = "tessik/lib/game.jar", .content = jar, .url = w.bundles.url() + "/gated/game.jar"},
      {.path = "assets/a.txt", .content = "asset"},
  };
  ServeManifest(
      w.bundles, "/game-client/",
      MakeManifest(w.bundles.url(), {.version = "1.0", .name = "Orkam Client", .code = "client", .files = files}));
}

TEST(WindowRun, ClientRunShowsTheWindowAndEndsWithZeroWithoutTheUser) {
  if (const std::string why = missingDesktop(); !why.empty()) GTEST_SKIP() << why;
  VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << "no X server could be started";
  World w;
  Gate gate;
  publishGatedClient(w, gate, std::string(8 << 20, 'j'));

  RunResult r;
  std::atomic<bool> ended{false};
  std::thread launcher([&] {
    RunOptions opts;
    opts.env = {display.env()};
    opts.timeout = 60s;
    r = w.Veldan({"--no-update"}, opts);
    ended = true;
  });

  const std::string window = waitWindow(display, {"--name", "^ORKAM Prelauncher$"});
  EXPECT_FALSE(window.empty()) << "no window appeared";
  EXPECT_TRUE(WaitFor([&] { return gate.reached.load(); }, 20s)) << "the download never reached its middle";
  if (const char* shot = std::getenv("VELDAN_WINDOW_SHOT"); shot && !window.empty()) {
    // Two ticks, so the bar shows the held download rather than the previous one.
    std::this_thread::sleep_for(300ms);
    onDisplay(display, "import", {"-window", window, shot});
  }
  EXPECT_FALSE(ended) << "the launcher ended while its download was held";
  gate.Release();
  launcher.join();

  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(w.JavaRecord().empty()) << r.out;
  const auto names = w.EventNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "VELDAN_CLOSED");
  EXPECT_EQ(r.out.find("| ERROR |"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Cannot start the window"), std::string::npos) << r.out;
}

TEST(WindowRun, FailedRunWaitsForTheErrorDialogThenEndsWithOne) {
  if (const std::string why = missingDesktop(); !why.empty()) GTEST_SKIP() << why;
  VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << "no X server could be started";
  World w;  // no catalogue: the first step fails
  RunResult r;
  std::atomic<bool> ended{false};
  std::thread launcher([&] {
    RunOptions opts;
    opts.env = {display.env()};
    opts.timeout = 60s;
    r = w.Veldan({"--no-update"}, opts);
    ended = true;
  });

  // Tk's message box is a toplevel of class Dialog named __tk__messagebox.
  const std::string dialog = waitWindow(display, {"--classname", "__tk__messagebox"});
  ASSERT_FALSE(dialog.empty()) << "no error dialog appeared";
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(ended) << "the launcher did not wait for the dialog";

  // The user presses Return on the dialog, whose OK button has the focus.
  onDisplay(display, "xdotool", {"windowfocus", "--sync", dialog});
  onDisplay(display, "xdotool", {"key", "--clearmodifiers", "Return"});
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }, 20s)) << "the launcher did not end after the dialog";
  launcher.join();

  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("| ERROR | Veldan failed error="), std::string::npos) << r.out;
  const auto names = w.EventNames();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "VELDAN_ERROR");
  EXPECT_EQ(names.back(), "VELDAN_CLOSED");
}

TEST(WindowRun, WithTheServersDownTheOfflineQuestionLaunchesTheInstalledVersion) {
  if (const std::string why = missingDesktop(); !why.empty()) GTEST_SKIP() << why;
  VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << "no X server could be started";
  World w;
  w.PublishGame();
  ASSERT_EQ(w.Veldan({"--no-gui", "--no-update"}).status, 0);
  ASSERT_FALSE(w.JavaRecord().empty());
  ::unlink(w.recordPath.c_str());
  w.api.Stop();
  w.bundles.Stop();

  RunResult r;
  std::thread launcher([&] {
    RunOptions opts;
    opts.env = {display.env()};
    opts.timeout = 60s;
    r = w.Veldan({"--no-update"}, opts);
  });
  // The catalogue is tried a few times first.
  EXPECT_TRUE(display.Answer("Нет связи", "Return", 40s)) << "no offline question appeared";
  launcher.join();

  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(w.JavaRecord().empty()) << r.out;
  EXPECT_NE(r.out.find("| ERROR | Failed to fetch channels error="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("| INFO  | Starting offline from the launch record channel=live"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace veldan::testing
