#pragma once
// Fetching a bundle manifest and decoding it: for GetBundle and for the bundle fetched ahead.
// For the updater's own files.
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/fetch/document.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/httpx/client.hpp"
#include "internal/manifest/manifest.hpp"

namespace veldan::updater {

// What GetBundle makes of a fetched manifest: the status check, the decoding and the Urls
// resolved against the address that gave it (decoded from spooled, the file the body was written
// to, when given); its errors.
errors::Result<manifest::BundlePtr> bundleFrom(const std::string& name, const std::string& url,
                                               const fetch::Fetched& got, const std::string& spooled = {});

// A manifest that no verifier checks, fetched into spool on a thread of its own while this one
// decodes its pieces as they are written. What that decoding made is taken only for a 200 whose
// pieces all came of one attempt; anything else is what bundleFrom makes of the spooled file,
// as without the thread (the errors of a refused document among it), and so is a long one. The
// fetch's own errors come first, as ever.
errors::Result<manifest::BundlePtr> fetchDecoding(httpx::Client& client, const fetch::Document& doc,
                                                  fsx::AtomicFile& spool);

}  // namespace veldan::updater
