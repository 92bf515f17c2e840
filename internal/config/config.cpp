#include "internal/config/config.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "internal/paths/paths.hpp"

namespace veldan::config {
namespace {

struct OptionInfo {
  const char* name;
  const char* placeholder;  // nullptr for flags
  const char* meaning;
};

constexpr OptionInfo options[] = {
    {"--api-url", "API-URL", "the project API's address"},
    {"--base-path", "BASE-PATH", "the installation's folder [default: ~/Library/Application Support/<project>]"},
    {"--project", "PROJECT", "the project identifier [default: this build's]"},
    {"--channel", "CHANNEL", "the release channel [default: the one used last, else the catalogue's]"},
    {"--server", "SERVER", "run the dedicated server with this token, without the window"},
    {"--no-gui", nullptr, "run without the window, progress on the console"},
    {"--no-update", nullptr, "skip the launcher update check"},
    {"--argument", "ARGUMENT", "a value handed to the game (-Dveldan.argument)"},
    {"--offline", nullptr, "start the installed version without contacting any server"},
    {"--self-update", nullptr, "apply a required launcher update without asking, then run again"},
    {"--proxy", "PROXY", "none (direct, the default), system, or a proxy URL (http, https, socks5)"},
    {"--max-rate", "RATE", "cap all downloads together, bytes per second: 500K, 4M (K = 1024)"},
    {"--version", nullptr, "print the version, system and architecture and exit"},
};

std::string helpText(const std::string& defaultApiUrl) {
  std::string s = UsageLine() + "\n\nOptions:\n";
  for (const auto& o : options) {
    std::string left = o.placeholder ? fmt::format("{} {}", o.name, o.placeholder) : std::string(o.name);
    std::string meaning = o.meaning;
    if (std::string_view(o.name) == "--api-url") meaning += fmt::format(" [default: {}]", defaultApiUrl);
    s += fmt::format("  {:<24}{}\n", left, meaning);
  }
  s += fmt::format("  {:<24}{}\n", "--help, -h", "display this help and exit");
  s += "\nExit status: 0 when the game started or the run ended as asked (also when a launcher update\n"
       "must be installed by hand), 1 on a failure, 2 on a command-line error.\n";
  return s;
}

constexpr uint64_t maxRate = uint64_t{1} << 63;

ParseResult fail(const std::string& message) {
  ParseResult r;
  r.output = fmt::format("{}\nerror: {}\n", UsageLine(), message);
  r.exitCode = 2;
  return r;
}

}  // namespace

std::string UsageLine() {
  std::string s = "Usage: veldan";
  for (const auto& o : options) {
    s += o.placeholder ? fmt::format(" [{} {}]", o.name, o.placeholder) : fmt::format(" [{}]", o.name);
  }
  return s;
}

errors::Result<uint64_t> ParseRate(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return errors::Fail(errors::New(fmt::format("invalid rate {}: {}", errors::Quote(text), why)));
  };
  size_t i = 0;
  double whole = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) whole = whole * 10 + (text[i] - '0');
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits, scale /= 10) {
      whole += (text[i] - '0') * scale;
    }
  }
  if (digits == 0) return bad("want a number of bytes per second, such as 500K or 4M");
  double unit = 1;
  if (i < text.size()) {
    switch (text[i]) {
      case 'k':
      case 'K':
        unit = 1024;
        break;
      case 'm':
      case 'M':
        unit = 1024.0 * 1024;
        break;
      case 'g':
      case 'G':
        unit = 1024.0 * 1024 * 1024;
        break;
      default:
        return bad("the unit must be K, M or G");
    }
    ++i;
  }
  if (i != text.size()) return bad("want a number of bytes per second, such as 500K or 4M");
  const double rate = whole * unit;
  if (rate < 1) return bad("less than one byte per second");
  if (rate >= static_cast<double>(maxRate)) return bad("too large");
  return static_cast<uint64_t>(rate);
}

errors::Error ParseProxy(std::string_view text) {
  if (text == "none" || text == "system") return {};
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    return errors::New("invalid proxy: want none, system or a URL such as http://proxy:3128");
  }
  const std::string_view scheme = text.substr(0, sep);
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return errors::New(
        fmt::format("invalid proxy: scheme {} is none of http, https, socks5, socks5h", errors::Quote(scheme)));
  }
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials may hold anything but the last "@" ends them; they are never quoted back.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  const std::string_view host = rest.substr(0, rest.starts_with('[') ? rest.find(']') + 1 : rest.find(':'));
  if (host.empty() || host == "[]") return errors::New("invalid proxy: the URL names no host");
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return errors::New("invalid proxy: the URL holds a blank or a control character");
  }
  return {};
}

ParseResult ParseArgs(const std::vector<std::string>& argv, const std::string& defaultApiUrl,
                      const std::string& versionText) {
  // Help wins wherever it stands, before anything else is looked at; then the version.
  for (const auto& a : argv) {
    if (a == "-h" || a == "--help") {
      ParseResult r;
      r.output = helpText(defaultApiUrl);
      r.exitCode = 0;
      return r;
    }
  }
  for (const auto& a : argv) {
    if (a == "--version") {
      ParseResult r;
      r.output = versionText + "\n";
      r.exitCode = 0;
      return r;
    }
  }

  Args args;
  args.ApiUrl = defaultApiUrl;
  CLI::App app{"veldan"};
  app.set_help_flag();
  app.allow_extras(true);
  app.allow_windows_style_options(false);
  app.positionals_at_end(false);
  // A repeated option is no error: the last value counts, as with most command-line parsers.
  const auto text = [&](const char* name, std::string& field) {
    return app.add_option(name, field)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  text("--api-url", args.ApiUrl);
  text("--base-path", args.BasePath);
  text("--project", args.Project);
  text("--channel", args.Channel);
  text("--server", args.Server);
  app.add_flag("--no-gui", args.NoGUI);
  app.add_flag("--no-update", args.NoUpdate);
  text("--argument", args.Argument);
  app.add_flag("--offline", args.Offline);
  app.add_flag("--self-update", args.SelfUpdate);
  text("--proxy", args.Proxy);
  std::string rate;
  const CLI::Option* rateOption = text("--max-rate", rate);

  // An empty value ("--server=" or "--server ''") is a value like any other: the field
  // stays empty. The parser library would take it for a missing value, so it is settled here.
  std::vector<std::string> given;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    bool emptyValue = false;
    for (const auto& o : options) {
      if (!o.placeholder) continue;
      if (a == std::string(o.name) + "=") emptyValue = true;
      if (a == o.name && i + 1 < argv.size() && argv[i + 1].empty()) {
        emptyValue = true;
        ++i;
      }
      if (emptyValue) {
        given.push_back(std::string(o.name) + "=\x01");
        break;
      }
    }
    if (!emptyValue) given.push_back(a);
  }

  // CLI11 wants the arguments in reverse order.
  std::vector<std::string> rev(given.rbegin(), given.rend());
  try {
    app.parse(rev);
  } catch (const CLI::ArgumentMismatch& e) {
    for (const auto& o : options) {
      if (o.placeholder && std::string(e.what()).find(o.name) != std::string::npos) {
        return fail(fmt::format("missing value for {}", o.name));
      }
    }
    return fail(e.what());
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }
  for (std::string* field :
       {&args.ApiUrl, &args.BasePath, &args.Project, &args.Channel, &args.Server, &args.Argument, &args.Proxy, &rate}) {
    if (*field == "\x01") field->clear();
  }
  for (const auto& extra : app.remaining()) {
    if (extra.starts_with("-")) return fail(fmt::format("unknown argument {}", extra));
    return fail(fmt::format("too many positional arguments at '{}'", extra));
  }
  if (auto err = ParseProxy(args.Proxy)) return fail(fmt::format("--proxy: {}", err.Message()));
  if (rateOption->count() > 0) {
    auto parsed = ParseRate(rate);
    if (!parsed) return fail(fmt::format("--max-rate: {}", parsed.error().Message()));
    args.MaxRate = *parsed;
  }
  ParseResult r;
  r.ok = true;
  r.args = std::move(args);
  return r;
}

errors::Result<std::string> DefaultBasePath(const std::string& project) {
  auto home = paths::HomeDir();
  if (!home) return errors::Fail(errors::Wrap("get user home directory", home.error()));
  return paths::Join(*home, "Library/Application Support", project);
}

}  // namespace veldan::config
