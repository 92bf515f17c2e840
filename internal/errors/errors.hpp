#pragma once
// Error values: a message, an optional wrapped cause, and identity for sentinels.
//
// An Error is a cheap, immutable value (one shared pointer). A default-constructed Error is
// "no error" and converts to false. Two Errors are the same error when they share their
// node: a sentinel is made once and compared with Is() through any depth of wrapping.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace veldan::errors {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }

  // The full text: "what: cause: ..." for wrapped errors, the message alone otherwise.
  // Empty for no error.
  const std::string& Message() const;

  // The wrapped cause, or no error.
  Error Cause() const;

  // True when both name the very same error value (sentinel identity).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error New(std::string message);
  friend Error Wrap(std::string_view what, const Error& cause);
  friend Error Wrapped(std::string text, const Error& cause);
};

// A new error with the given text and no cause.
Error New(std::string message);

// Wraps cause with context: the text reads "what: <cause text>". Wrapping no error gives no error.
Error Wrap(std::string_view what, const Error& cause);

// Wraps cause under a text that the caller has formatted already (for formats where the
// cause does not stand at the end). Wrapping no error gives no error.
Error Wrapped(std::string text, const Error& cause);

// True when err is target or wraps it at any depth.
bool Is(const Error& err, const Error& target);

// Result of an operation that yields a value or an error: a std::expected that must not be
// dropped unread, as an Error must not.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// Shorthand for returning an error from a Result-returning function.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The text of err, or "" for no error.
inline std::string Text(const Error& err) { return err ? err.Message() : std::string(); }

// Quotes s in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters (the quoted form of error texts): \a \b \f \n \r \t \v by name, \xNN for
// the other C0 controls, DEL and every byte that is not part of well-formed UTF-8, \uNNNN and
// \UNNNNNNNN (lower-case hex) for the other characters that textx::IsPrint refuses. Printable
// characters of any script stay as they are.
std::string Quote(std::string_view s);

}  // namespace veldan::errors
