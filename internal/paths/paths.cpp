/*
 * Splits, cleans, joins and compares slash-separated paths as plain text. Clean is the common
 * base: Join, Rel, Within and Dir bring their input or result to its form, so that comparing text
 * compares paths. Paths already in that form are recognised first and skip the rebuilding.
 */
#include "internal/paths/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace veldan::paths {

std::vector<std::string_view> Components(std::string_view p) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (!elem.empty() && elem != ".") out.push_back(elem);
  }
  return out;
}

namespace {

// Whether p is its own Clean: "/" or names between single slashes, none of them empty, "." or
// "..". Most paths are (the manifests' and those made here), and they need no rebuilding.
bool isClean(std::string_view p) {
  if (p.empty()) return false;
  if (p.size() == 1 && p[0] == '/') return true;
  // A trailing slash leaves i at the end of p, so the last element is empty and "a/" is reported
  // as not clean.
  for (size_t i = p[0] == '/' ? 1 : 0;;) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (j == p.size()) return true;
    i = j + 1;
  }
}

// p cleaned, in keep when it is not clean already.
std::string_view cleaned(std::string_view p, std::string& keep) {
  // The result views either p or keep, so both must outlive it.
  if (isClean(p)) return p;
  keep = Clean(p);
  return keep;
}

}  // namespace

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  if (isClean(p)) return std::string(p);
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  for (const std::string_view elem : Components(p)) {
    if (elem == "..") {
      // A ".." removes the name before it. With no name left it is dropped under "/", but kept in
      // a relative path: "/../b" becomes "/b", while "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  // Two empty parts give "", not the "." that Clean would return.
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  // Two clean parts, the second relative, join to a clean path as they stand.
  if (b[0] != '/' && isClean(a) && isClean(b)) {
    std::string s;
    s.reserve(a.size() + 1 + b.size());
    s.append(a);
    // The root already ends in the slash that separates the parts.
    if (a != "/") s.push_back('/');
    s.append(b);
    return s;
  }
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) { return Join(Join(a, b), c); }

errors::Result<std::string> Rel(std::string_view basePath, std::string_view targPath) {
  const std::string base = Clean(basePath), targ = Clean(targPath);
  if (targ == base) return std::string(".");
  // As an empty text, "." shares no element with the other path, so the target "a" from "." stays
  // "a", and "." from "a" becomes "..".
  std::string_view b = base == "." ? std::string_view() : std::string_view(base);
  std::string_view t = targ == "." ? std::string_view() : std::string_view(targ);
  const bool baseSlashed = !b.empty() && b[0] == '/';
  const bool targSlashed = !t.empty() && t[0] == '/';
  if (baseSlashed != targSlashed) {
    return errors::Fail(errors::New(fmt::format("Rel: can't make {} relative to {}", targPath, basePath)));
  }
  const size_t bl = b.size(), tl = t.size();
  // b0 to bi and t0 to ti bound the current element of each path. The loop steps over equal
  // elements and leaves b0 and t0 at the first difference.
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && b[bi] != '/') ++bi;
    while (ti < tl && t[ti] != '/') ++ti;
    if (b.substr(b0, bi - b0) != t.substr(t0, ti - t0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // Going back up through an unmatched ".." would need the name of the directory it left, which
  // the text does not hold.
  if (b.substr(b0, bi - b0) == "..") {
    return errors::Fail(errors::New(fmt::format("Rel: can't make {} relative to {}", targPath, basePath)));
  }
  if (b0 != bl) {
    // Each element left in base costs one "..", and the slashes number one fewer than the
    // elements. From "a/b" to "a/c/d" the rest "b" has no slash, giving "../c/d".
    const size_t seps = static_cast<size_t>(std::count(b.begin() + static_cast<long>(b0), b.end(), '/'));
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(t.substr(t0));
    }
    return out;
  }
  return std::string(t.substr(t0));
}

bool Within(std::string_view dir, std::string_view path) {
  std::string dKeep, pKeep;
  const std::string_view d = cleaned(dir, dKeep), p = cleaned(path, pKeep);
  if (p == d) return true;
  if (d == "/") return p.size() > 1 && p[0] == '/';
  if (d == ".") return p != ".." && !p.starts_with("../") && p[0] != '/';
  // The slash after the prefix keeps "/a/bc" from counting as below "/a/b". The root "/" is
  // handled earlier because it already ends in that slash.
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

std::string Dir(std::string_view p) {
  const size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash stays in the cut, so "/a" leaves "/" rather than an empty text, which Clean would
  // turn into ".".
  return Clean(p.substr(0, i + 1));
}

std::string Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t i = p.rfind('/');
  // The size check keeps "/" whole, while "a/b//" gives "b".
  if (i != std::string_view::npos && p.size() > 1) p.remove_prefix(i + 1);
  return p.empty() ? "." : std::string(p);
}

errors::Error SysError(std::string_view op, std::string_view path, int err) {
  return errors::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

errors::Result<std::string> HomeDir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return errors::Fail(errors::New("$HOME is not defined"));
  return std::string(h);
}

}  // namespace veldan::paths
