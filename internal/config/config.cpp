#include "internal/config/config.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "internal/paths/paths.hpp"

namespace veldan::config {
namespace {

struct OptionInfo {
  const char* name;
  const char* placeholder;  // nullptr for flags
};

constexpr OptionInfo options[] = {
    {"--api-url", "API-URL"}, {"--base-path", "BASE-PATH"}, {"--project", "PROJECT"},
    {"--channel", "CHANNEL"}, {"--server", "SERVER"},       {"--no-gui", nullptr},
    {"--no-update", nullptr}, {"--argument", "ARGUMENT"},   {"--offline", nullptr},
};

std::string helpText(const std::string& defaultApiUrl) {
  std::string s = UsageLine() + "\n\nOptions:\n";
  for (const auto& o : options) {
    std::string left = o.placeholder ? fmt::format("{} {}", o.name, o.placeholder) : std::string(o.name);
    std::string note;
    if (std::string_view(o.name) == "--api-url") note = fmt::format("[default: {}]", defaultApiUrl);
    s += note.empty() ? fmt::format("  {}\n", left) : fmt::format("  {:<24}{}\n", left, note);
  }
  s += fmt::format("  {:<24}{}\n", "--help, -h", "display this help and exit");
  return s;
}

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

ParseResult ParseArgs(const std::vector<std::string>& argv, const std::string& defaultApiUrl) {
  // Help wins wherever it stands, before anything else is looked at.
  for (const auto& a : argv) {
    if (a == "-h" || a == "--help") {
      ParseResult r;
      r.output = helpText(defaultApiUrl);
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
    app.add_option(name, field)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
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
       {&args.ApiUrl, &args.BasePath, &args.Project, &args.Channel, &args.Server, &args.Argument}) {
    if (*field == "\x01") field->clear();
  }
  for (const auto& extra : app.remaining()) {
    if (extra.starts_with("-")) return fail(fmt::format("unknown argument {}", extra));
    return fail(fmt::format("too many positional arguments at '{}'", extra));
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
