// One run with a real Java VM, where the machine has a JDK: the runtime bundle is made with
// jlink and the client bundle holds a tiny game that writes the properties it received.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/e2e/world.hpp"

namespace veldan::testing {
namespace {

// Every regular file under root as a published file.
std::vector<ManifestFile> treeFiles(const std::string& root) {
  std::vector<ManifestFile> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // is_regular_file() follows links, so a link to a file would pass it; the second test leaves
    // such links out.
    if (e.is_regular_file() && !e.is_symlink()) {
      files.push_back({std::filesystem::relative(e.path(), root).string(), ReadFile(e.path().string())});
    }
  }
  return files;
}

TEST(RealJvm, ClientGetsTheRunsSystemProperties) {
  const std::string jlink = FindProgram("jlink"), javac = FindProgram("javac"), jar = FindProgram("jar");
  // An empty path from any one lookup skips the test, since all three tools are needed to build
  // the bundles.
  if (jlink.empty() || javac.empty() || jar.empty()) GTEST_SKIP() << "no JDK on this machine";
  World w;
  const std::string src = w.tmp / "src";
  // Run is qualified because inside a TEST body the plain name would find the member of gtest's
  // own Test class. jlink refuses an output directory that already exists, so nothing may create
  // jre before this.
  ASSERT_EQ(testing::Run(jlink, {"--add-modules", "java.base", "--strip-debug", "--no-man-pages", "--no-header-files",
                                 "--output", src + "/jre"})
                .status,
            0);
  // The path is relative, so the file lands in the game's working directory. A property that was
  // not set is written as "null", which fails the comparisons below.
  WriteFile(src + "/game/Main.java", R"JAVA(
import java.nio.file.*;
public class Main {
  public static void main(String[] a) throws Exception {
    StringBuilder b = new StringBuilder();
    for (String k : new String[] {"tessik.session", "tessik.project", "tessik.updater", "tessik.env", "veldan.version", "veldan.argument"})
      b.append(k).append('=').append(System.getProperty(k)).append('\n');
    Files.writeString(Path.of("jvm-props.txt"), b.toString());
  }
}
)JAVA");
  ASSERT_EQ(testing::Run(javac, {"-d", src + "/classes", src + "/game/Main.java"}).status, 0);
  std::filesystem::create_directories(src + "/jar");
  ASSERT_EQ(testing::Run(jar, {"--create", "--file", src + "/jar/game.jar", "-C", src + "/classes", "."}).status, 0);

  // The runtime's major version names its bundle.
  const auto release = ReadFile(src + "/jre/release");
  const size_t v = release.find("JAVA_VERSION=\"");
  ASSERT_NE(v, std::string::npos);
  // 14 is the length of JAVA_VERSION=" with its quote, and atoi stops at the first dot: "17.0.9"
  // gives 17.
  const int major = std::atoi(release.c_str() + v + 14);
  w.Publish(w.JreName(major), "jre", std::to_string(major), treeFiles(src + "/jre"));
  w.Publish("game-client", "client", "1", {{"tessik/lib/game.jar", ReadFile(src + "/jar/game.jar")}});
  auto cat = w.DefaultCatalogue();
  // Must be the same major that named the runtime bundle above.
  cat["channels"]["live"]["java"] = major;
  // Main has no package and its class sits at the root of the jar, so the bare name is enough.
  cat["channels"]["live"]["client_main_class"] = "Main";
  cat["channels"]["live"]["client_java_args"] = nlohmann::json::array({"-Xmx64m"});
  w.SetCatalogue(cat);

  const auto r = w.Veldan({"--no-gui", "--no-update", "--argument", "hello world"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string props = w.base + "/jvm-props.txt";
  // Waits for content as well as existence, because the file can be seen after it is created but
  // before it is written.
  ASSERT_TRUE(WaitFor([&] { return Exists(props) && !ReadFile(props).empty(); }, std::chrono::seconds(60)));
  const std::string got = ReadFile(props);
  EXPECT_NE(got.find("tessik.project=orkam\n"), std::string::npos) << got;
  EXPECT_NE(got.find("tessik.env=live\n"), std::string::npos) << got;
  EXPECT_NE(got.find("tessik.updater=" + w.bundles.url() + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("veldan.argument=hello world\n"), std::string::npos) << got;
  // Skips the 8 characters of "session=" and takes the next 36; the newline after them makes a
  // longer value in the game's file fail.
  const size_t s = r.out.find("session=");
  ASSERT_NE(s, std::string::npos);
  EXPECT_NE(got.find("tessik.session=" + r.out.substr(s + 8, 36) + "\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace veldan::testing
