#include "internal/state/state.hpp"

#include "internal/paths/paths.hpp"

namespace veldan::state {

std::string Dir(const std::string& basePath) { return paths::Join(basePath, dirName); }

std::string PartialsDir(const std::string& basePath) { return paths::Join(Dir(basePath), "partials"); }

std::string SerialsPath(const std::string& basePath) { return paths::Join(Dir(basePath), "serials.json"); }

bool Inside(const std::string& basePath, const std::string& path) { return paths::Within(Dir(basePath), path); }

errors::Error Ensure(const std::string& dir) { return paths::MkdirAll(dir, 0777); }

}  // namespace veldan::state
