// Fetching and decoding a bundle manifest.
#include "internal/updater/manifest_fetch.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/chans/chan.hpp"
#include "internal/httpx/client.hpp"

namespace veldan::updater {

using manifest::BundlePtr;

namespace {

// bundleFrom, with what a Survey of the spooled body learnt as it came, when it saw all of it.
errors::Result<BundlePtr> decodeFetched(const std::string& name, const std::string& url, const fetch::Fetched& got,
                                        const std::string& spooled, manifest::Survey* surveyed) {
  if (got.response.status != 200) {
    return errors::Fail(errors::New(fmt::format("invalid response server status: {}", got.response.status)));
  }
  // Every relative Url is resolved against the address it came from, so that one publication
  // serves from any root; absolute Urls stay as published. RFC 3986: the base is the address
  // that gave the document, after any redirects.
  const std::string base = got.response.url.empty() ? url : got.response.url;
  const manifest::UrlResolver resolve =
      manifest::ResolvingByDirectory([&](std::string_view ref) { return httpx::ResolveURL(base, std::string(ref)); });
  auto bundle = spooled.empty() ? manifest::DecodeBundle(got.body, resolve)
                                : manifest::DecodeBundleFile(spooled, resolve, {}, nullptr, surveyed);
  if (!bundle) return errors::Fail(errors::Wrap(fmt::format("decode bundle {}", name), bundle.error()));
  return bundle;
}

}  // namespace

errors::Result<BundlePtr> bundleFrom(const std::string& name, const std::string& url, const fetch::Fetched& got,
                                     const std::string& spooled) {
  return decodeFetched(name, url, got, spooled, nullptr);
}

errors::Result<BundlePtr> fetchDecoding(httpx::Client& client, const fetch::Document& doc, fsx::AtomicFile& spool) {
  struct Piece {
    std::string bytes;
    std::string from;  // the first piece's: the address that gave the answer
  };
  // The body's small pieces go on in blocks, so that the two threads meet once per block (some
  // 1500 times for a manifest of 50 MB), not once per piece.
  constexpr size_t blockSize = size_t{32} << 10;
  chans::Chan<Piece> pieces(2);
  Piece block;
  std::optional<manifest::Survey> survey;  // of a long body, complete once its pieces end
  bool fed = false, spoiled = false;       // the fetching thread's until it is joined
  const auto send = [&] {
    if (!block.bytes.empty()) (void)pieces.Send(std::exchange(block, Piece{}));
  };
  const fetch::BodyWatch watch{[&] {
                                 if (!fed) return;
                                 spoiled = true;  // a second attempt: its bytes are not the first one's
                                 pieces.Close();
                               },
                               [&](const httpx::Response& r, std::string_view piece) {
                                 if (piece.empty() || spoiled) return;
                                 if (!fed) {
                                   // Several threads decoding the file beat one keeping pace
                                   // with a fast link: a long body is only surveyed as it
                                   // comes, here, and decoded from the file once it is in.
                                   if (r.contentLength >= static_cast<int64_t>(manifest::Split{}.from)) {
                                     survey.emplace();
                                   } else {
                                     block.from = r.url;
                                   }
                                 }
                                 fed = true;
                                 if (survey) {
                                   try {
                                     survey->Feed(piece);
                                   } catch (const std::exception&) {
                                     spoiled = true;  // short of memory: decoded without it
                                   }
                                   return;
                                 }
                                 if (block.bytes.size() + piece.size() > blockSize) send();
                                 if (block.bytes.empty()) block.bytes.reserve(std::max(blockSize, piece.size()));
                                 block.bytes.append(piece);
                               }};
  errors::Result<fetch::Fetched> got = errors::Fail(errors::New("not fetched"));
  std::thread fetcher;
  try {
    fetcher = std::thread([&] {
      got = fetch::GetToFile(client, doc, nullptr, spool, fetch::maxDocumentBytes, &watch);
      if (!spoiled) send();
      pieces.Close();
    });
  } catch (const std::system_error&) {
    got = fetch::GetToFile(client, doc, nullptr, spool);
  }
  std::optional<errors::Result<BundlePtr>> streamed;
  if (fetcher.joinable()) {
    try {
      if (auto first = pieces.Recv()) {
        const std::string base = first->from.empty() ? doc.url : first->from;
        const manifest::UrlResolver resolve = manifest::ResolvingByDirectory(
            [&](std::string_view ref) { return httpx::ResolveURL(base, std::string(ref)); });
        std::optional<Piece> at = std::move(first);
        bool began = false;
        streamed = manifest::DecodeBundleStream(
            [&]() -> std::string_view {
              if (began) at = pieces.Recv();
              began = true;
              return at ? std::string_view(at->bytes) : std::string_view();
            },
            resolve);
      }
    } catch (const std::exception&) {
      streamed.reset();
    }
    pieces.Close();  // what the decoding left unread is not waited for
    fetcher.join();
  }
  if (!got) return errors::Fail(got.error());
  if (got->response.status == 200 && !spoiled && streamed && *streamed) return *streamed;
  const bool surveyed = survey && got->response.status == 200 && !spoiled;
  auto bundle = decodeFetched(doc.name, doc.url, *got, spool.tempPath(), surveyed ? &*survey : nullptr);
  return bundle;
}

}  // namespace veldan::updater
