// veldan-publish: turns a directory tree into a bundle publication (manifest + content store),
// signs what the launcher fetches, and makes signing keys.
#include <fmt/format.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "internal/publish/publish.hpp"
#include "internal/signing/key.hpp"
#include "internal/signing/signature.hpp"

namespace {

// Picks one of four jobs by the first argument: keygen, sign and prune each have their own
// function and option parser, and anything else is taken as options for publishing, which main
// does itself. Each job parses its options, hands the real work to the signing or publish library,
// and turns the result into lines on stdout or an error on stderr. Signing a manifest and signing
// a catalogue share loadSigning, so key file and expiry are read the same way for both. Exit
// status is 0 on success, 1 when the library reports an error and 2 when publishing lacks an
// address mode; parse errors take the status CLI11 gives them.
std::string humanBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  // Each limit is exclusive, so 1023 prints as "1023 B", 1024 as "1.0 KiB" and 1536 as "1.5 KiB".
  if (n < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  if (n < 1024ull * 1024 * 1024) return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1024 * 1024));
  // GiB is the largest unit: 2 TiB prints as "2048.00 GiB".
  return fmt::format("{:.2f} GiB", static_cast<double>(n) / (1024.0 * 1024 * 1024));
}

using namespace veldan;

int fail(const errors::Error& err) {
  std::fprintf(stderr, "veldan-publish: %s\n", err.Message().c_str());
  return 1;
}

// The key of --sign-key and the expiry of --expires, as Publish and SignCatalogue take them.
struct Signing {
  // Empty when no key file was named, which leaves the publication unsigned.
  std::optional<signing::PrivateKey> key;
  // A point in time, not a duration; empty means the signature does not expire.
  std::optional<signing::Time> expires;
};

// Reads the key first and the expiry second, and stops at the first error. The expiry counts from
// the moment of this call, so "12h" given at 08:00 ends at 20:00 however long the publishing that
// follows takes.
errors::Result<Signing> loadSigning(const std::string& keyFile, const std::string& expires) {
  Signing s;
  // Returns before the expiry is looked at: without a key there is nothing that could expire.
  if (keyFile.empty()) return s;
  auto key = signing::PrivateKey::Load(keyFile);
  if (!key) return errors::Fail(key.error());
  s.key.emplace(std::move(*key));
  if (!expires.empty()) {
    auto d = signing::ParseDuration(expires);
    if (!d) return errors::Fail(d.error());
    s.expires = signing::Now() + *d;
  }
  return s;
}

int keygen(int argc, char** argv) {
  std::string file;
  CLI::App app{
      "Writes a new Ed25519 private key to KEYFILE (mode 0600; an existing file is never replaced)\n"
      "and prints its public key last, in the form VELDAN_TRUSTED_KEYS takes.",
      "veldan-publish keygen"};
  app.add_option("KEYFILE", file, "where the private key goes")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help through this exception too; exit() prints the help or the error and
    // returns the matching status, 0 for help.
    return app.exit(e);
  }
  auto key = signing::PrivateKey::Generate();
  if (!key) return fail(key.error());
  // Save returns something that is true on failure, the reverse of the Result checks around it. It
  // runs before any output, so no public key is printed whose private half was not stored.
  if (auto err = key->Save(file)) return fail(err);
  const std::string pub = key->Public().String();
  std::printf("wrote private key %s: keep it secret, publish with --sign-key %s\n", file.c_str(), file.c_str());
  std::printf("launchers that trust it are built with -DVELDAN_TRUSTED_KEYS=%s\n", pub.c_str());
  // The bare key stays alone on the last line so that a script can take it with tail -n 1; add
  // further output above it.
  std::printf("%s\n", pub.c_str());
  return 0;
}

int signCatalogue(int argc, char** argv) {
  std::string keyFile, file, expires;
  CLI::App app{
      "Signs the catalogue file that the project API serves as it is at /api/channels: writes\n"
      "  <FILE>.sig/<sha256>\n"
      "to be served at /api/channels.sig/<sha256>. Sign again after every change of the file.",
      "veldan-publish sign"};
  app.add_option("--sign-key", keyFile, "private key file (veldan-publish keygen)")->required();
  // The file's existence is checked while parsing, so a mistyped path fails before the key is
  // read.
  app.add_option("--catalogue", file, "the catalogue file")->required()->check(CLI::ExistingFile);
  app.add_option("--expires", expires,
                 "the signature expires this long after now: 30d, 12h, 90m, 45s (default: never)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  auto s = loadSigning(keyFile, expires);
  if (!s) return fail(s.error());
  auto done = publish::SignCatalogue(file, *s->key, s->expires);
  if (!done) return fail(done.error());
  // The string built for the expiry is a temporary that lives until the end of this whole
  // statement, so its c_str() is valid during printf. Pulled out into a const char* variable, it
  // would dangle.
  std::printf("signed catalogue %s: serial %lld%s\n", file.c_str(), static_cast<long long>(done->serial),
              s->expires ? (", expires " + signing::FormatTime(*s->expires)).c_str() : "");
  std::printf("signature %s\n", done->path.c_str());
  return 0;
}

}  // namespace

// veldan-publish prune --out PUB [--keep N] [--dry-run]
int prune(int argc, char** argv) {
  std::string out;
  // This initial value is the default, and capture_default_str copies it into the help text.
  int keep = 3;
  bool dryRun = false;
  CLI::App app{
      "Removes from the publication's content store every object that no kept manifest lists:\n"
      "the current manifest of each bundle and those of its last N versions (as published).",
      "veldan-publish prune"};
  // The directory must already exist here, unlike --out when publishing.
  app.add_option("--out", out, "publication directory")->required()->check(CLI::ExistingDirectory);
  // Below 1 is refused by Prune in plain words ("keep at least one version, not 0").
  app.add_option("--keep", keep, "versions kept of each bundle, the current one included")->capture_default_str();
  app.add_flag("--dry-run", dryRun, "only say what would be removed");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  // A dry run takes the same path and differs here only in this flag; the report below then words
  // its counts as "would free" and "would remove".
  auto r = publish::Prune(out, keep, dryRun);
  if (!r) {
    std::fprintf(stderr, "veldan-publish prune: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf(
      "%s %s: %zu objects (%s) of %zu bundles no longer listed by their last %d versions; %zu objects (%s) kept\n",
      dryRun ? "would free" : "freed", out.c_str(), r->removedObjects, humanBytes(r->freedBytes).c_str(), r->bundles,
      keep, r->keptObjects, humanBytes(r->keptBytes).c_str());
  if (r->removedManifests > 0) {
    std::printf("%s %zu old manifests from history/\n", dryRun ? "would remove" : "removed", r->removedManifests);
  }
  return 0;
}

int main(int argc, char** argv) {
  // Dropping one argument makes the subcommand's name the argv[0] that the parser skips. The name
  // counts only in first place: after an option it reaches the publish parser below as an ordinary
  // argument.
  if (argc > 1 && std::strcmp(argv[1], "keygen") == 0) return keygen(argc - 1, argv + 1);
  if (argc > 1 && std::strcmp(argv[1], "sign") == 0) return signCatalogue(argc - 1, argv + 1);
  if (argc > 1 && std::strcmp(argv[1], "prune") == 0) return prune(argc - 1, argv + 1);

  publish::Options opts;
  bool quiet = false;
  std::string keyFile, expires;

  CLI::App app{
      "Publishes a directory tree as a bundle: writes its manifest to\n"
      "  <out>/manifests/<bundle>/index.json\n"
      "and its files, named by SHA-256, to\n"
      "  <out>/content/<sha[0:2]>/<sha>\n"
      "Serve <out>/content under <base-url>/content and the manifest as <bundle service>/<bundle>/.\n"
      "With --relative-urls, serve <out>/manifests and <out>/content side by side under any root.\n"
      "With --sign-key its signature goes to <out>/manifests/<bundle>/sig/<sha256>.\n"
      "Files above the chunk threshold are also stored as content-defined chunks of about 1 MiB,\n"
      "which their manifest entries list, so that an update fetches only the chunks it lacks.\n"
      "Also: veldan-publish keygen KEYFILE; veldan-publish sign --sign-key KEYFILE --catalogue FILE;\n"
      "veldan-publish prune (removing what old versions left in the store).",
      "veldan-publish"};
  app.add_option("--source", opts.source, "directory tree to publish")->required()->check(CLI::ExistingDirectory);
  app.add_option("--out", opts.out, "publication directory (created when missing)")->required();
  app.add_option("--bundle", opts.bundle, "bundle name, e.g. quorin/client (segments of [A-Za-z0-9._-])")->required();
  // Kept so that --relative-urls can exclude it; giving both is a parse error.
  auto* baseUrl =
      app.add_option("--base-url", opts.baseUrl, "http(s) address at which the publication directory is served");
  app.add_flag("--relative-urls", opts.relativeUrls,
               "file addresses relative to the manifest's, so that the publication serves from any root")
      ->excludes(baseUrl);
  app.add_option("--version", opts.version, "the bundle's Version")->required();
  app.add_option("--name", opts.name, "display Name (default: the bundle name)");
  app.add_option("--code", opts.code, "short Code for logs (default: the bundle name)");
  app.add_flag("--fast-load", opts.fastLoad, "also publish a zip of all files for first installations");
  app.add_flag("--executable", opts.executable, "set the manifest's Executable flag");
  // Without the option the value set in publish::Options stays, so the default named in this text
  // has to follow any change there.
  app.add_option("--chunk-threshold", opts.chunkThreshold,
                 "chunk files larger than this many bytes, 0 for none (default: 4 MiB)");
  app.add_flag("-q,--quiet", quiet, "no progress line on a terminal");
  app.add_option("--sign-key", keyFile, "sign the manifest with this private key (veldan-publish keygen)");
  // Refuses an expiry without a key, which loadSigning would otherwise drop silently. The name is
  // looked up at this call, so --sign-key must be added before this option.
  app.add_option("--expires", expires, "the signature expires this long after now: 30d, 12h, 90m, 45s (default: never)")
      ->needs("--sign-key");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  // Filled in after parsing because both defaults depend on --bundle; an empty value given
  // explicitly gets the default as well.
  if (opts.name.empty()) opts.name = opts.bundle;
  if (opts.code.empty()) opts.code = opts.bundle;
  // The exclusion above only forbids both options together, so the case of neither is caught here,
  // before the key is read or anything is published.
  if (opts.baseUrl.empty() && !opts.relativeUrls) {
    std::fprintf(stderr, "veldan-publish: --base-url or --relative-urls is required\n");
    return 2;
  }
  auto sign = loadSigning(keyFile, expires);
  if (!sign) return fail(sign.error());
  // Points into sign, which therefore has to stay alive and unmoved until Publish returns.
  if (sign->key) opts.signKey = &*sign->key;
  opts.expires = sign->expires;

  // Progress only where someone watches it, at most ten times a second.
  const bool tty = !quiet && ::isatty(2);
  bool drawn = false;
  auto last = std::chrono::steady_clock::time_point{};
  if (tty) {
    // Captures last and drawn by reference; both must outlive the Publish call.
    opts.progress = [&](const publish::Progress& p) {
      const auto now = std::chrono::steady_clock::now();
      // The call that reaches the total passes regardless of the interval, so the line does not
      // stop at, say, 498/500.
      if (now - last < std::chrono::milliseconds(100) && p.files != p.totalFiles) return;
      last = now;
      drawn = true;
      // Returns to the line's start and erases it first, so a shorter text leaves no remains of a
      // longer one.
      std::fprintf(stderr, "\r\x1b[Kpublishing: %zu/%zu files, %s", p.files, p.totalFiles, humanBytes(p.bytes).c_str());
    };
  }

  auto report = publish::Publish(opts);
  // Clears the progress line before either the error or the report is printed, and only if one was
  // drawn, which keeps escape codes out of redirected output.
  if (drawn) std::fputs("\r\x1b[K", stderr);
  if (!report) return fail(report.error());
  std::printf("published %s %s: %zu files, %zu new objects (%s)\n", opts.bundle.c_str(), opts.version.c_str(),
              report->files, report->added.size(), humanBytes(report->addedBytes).c_str());
  if (report->chunkedFiles > 0) {
    std::printf("chunked %zu files, %s of new chunks\n", report->chunkedFiles,
                humanBytes(report->addedChunkBytes).c_str());
  }
  for (const auto& sha : report->replaced) {
    std::printf("replaced damaged object %s\n", publish::ContentPath(sha).c_str());
  }
  std::printf("manifest %s\n", report->manifestPath.c_str());
  // The path is empty when no signature was written, and the serial is printed only together with
  // it.
  if (!report->signaturePath.empty()) {
    std::printf("signature %s (serial %lld)\n", report->signaturePath.c_str(), static_cast<long long>(report->serial));
  }
  return 0;
}
