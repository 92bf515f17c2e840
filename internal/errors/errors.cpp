#include "internal/errors/errors.hpp"

#include <fmt/format.h>

namespace veldan::errors {

const std::string& Error::Message() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::Cause() const {
  if (!node_) return {};
  return Error(node_->cause);
}

Error New(std::string message) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), nullptr}));
}

Error Wrap(std::string_view what, const Error& cause) {
  if (!cause) return {};
  return Wrapped(fmt::format("{}: {}", what, cause.Message()), cause);
}

Error Wrapped(std::string text, const Error& cause) {
  if (!cause) return {};
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), cause.node_}));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Keep valid UTF-8 sequences as they are; escape stray bytes.
      size_t len = (c >= 0xf0 && c < 0xf5) ? 4 : (c >= 0xe0) && c < 0xf0 ? 3 : (c >= 0xc2 && c < 0xe0) ? 2 : 0;
      bool ok = len > 0 && i + len <= s.size();
      for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
      if (ok) {
        out.append(s.substr(i, len));
        i += len - 1;
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace veldan::errors
