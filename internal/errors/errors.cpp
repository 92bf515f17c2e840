/*
 * Builds immutable error chains and quotes text for messages. New starts a chain; Wrap joins the
 * texts and hands them to Wrapped, which links a new node to the cause's own node. Is climbs those
 * links through Cause and compares nodes, not texts. Quote works apart from the chains: it decodes
 * its input step by step and passes what decodes to appendQuoted.
 */
#include "internal/errors/errors.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "internal/textx/unicode.hpp"
#include "internal/textx/utf8.hpp"

namespace veldan::errors {

const std::string& Error::Message() const {
  // Gives the returned reference something to bind to when there is no error; otherwise it is
  // valid only as long as the node lives.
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
  // Ends because the innermost error's Cause is empty and converts to false.
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

namespace {

// One character as Quote writes it; raw is its UTF-8 form in the text.
void appendQuoted(std::string& out, char32_t r, std::string_view raw) {
  // Both characters are printable, so the IsPrint test below would copy them bare.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.append(raw);
    return;
  }
  if (textx::IsPrint(r)) {
    out.append(raw);
    return;
  }
  const auto v = static_cast<uint32_t>(r);
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (v < 0x20 || v == 0x7f) {
    out += fmt::format("\\x{:02x}", v);
  } else if (v < 0x10000) {
    out += fmt::format("\\u{:04x}", v);
  } else {
    out += fmt::format("\\U{:08x}", v);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    // DecodeRune has to move i forward even when it fails, or the loop would not end.
    if (const auto r = textx::DecodeRune(s, i)) {
      appendQuoted(out, *r, s.substr(at, i - at));
    } else {
      // Bytes that are not UTF-8 are shown one by one.
      for (size_t k = at; k < i; ++k) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[k]));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace veldan::errors
