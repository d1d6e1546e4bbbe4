// SPDX-License-Identifier: GPL-3.0-or-later
#include "torrentreader.h"

#include "hex.h"

#include <openssl/evp.h>

namespace seedhash {

std::string Sha1Hex(const unsigned char *data, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data, size, digest, &digestLength, EVP_sha1(), nullptr) != 1 || digestLength != 20)
        return {};
    return tarnview::HexEncode(digest, digestLength, tarnview::HexCase::Lower);
}

std::string InfoHashOf(std::string_view torrent, std::string *error)
{
    InfoSpan span = FindInfoSpan(torrent);
    if (!span.ok()) {
        if (error)
            *error = ErrorText(span.error);
        return {};
    }
    // Every torrent has a SHA-1 over its info dictionary, also a v2-only
    // one; that digest is what the rest of the program works with.
    std::string hash = Sha1Hex(reinterpret_cast<const unsigned char *>(torrent.data()) + span.offset, span.length);
    if (hash.empty() && error)
        *error = "SHA-1 not available";
    return hash;
}

} // namespace seedhash
