#pragma once
// The check a launcher with trusted keys makes of every catalogue and manifest it fetches.
#include <cstddef>
#include <string>
#include <vector>

#include "internal/fetch/document.hpp"
#include "internal/signing/key.hpp"

namespace veldan::signing {

// A signature document is far smaller; a larger answer is refused, not held.
inline constexpr size_t maxSignatureBytes = size_t{64} << 10;

// A verifier that accepts a document only when its signature document (signature.hpp), GET
// through the same client at SignatureURL, is by one of trusted, holds for the document's kind
// and name and exact bytes, has not expired, and has a serial no lower than the highest this
// installation (basePath) has accepted for that document; it then raises that record.
// Errors read "signature of <subject>: <why>": "no signature at <url> (<status line>)", the
// client's error (which names the address), the decoder's and Check's texts, "serial N is
// lower than M accepted before: an older version served again", the serial record's errors.
// They carry the text of the client's errors, never the errors themselves: a signature fetch
// that was tried again already must not make the document's fetch try again as a whole.
// Its CheckAhead makes those checks with the record read as it stands and left as it is
// (nothing raised, set aside or logged) and gives the signature document's text, which its
// VerifyChecked checks again in full at the document's turn, without fetching it again.
// Any thread.
fetch::VerifierPtr NewVerifier(std::vector<PublicKey> trusted, const std::string& basePath);

}  // namespace veldan::signing
