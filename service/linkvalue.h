// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>

namespace tnsvc {

// What the value after "&url=" of a player page address asks for.
struct LinkTarget {
    enum class Kind {
        Source,     // an http, https or ftp address in `url`
        Torrent,    // file `fileIndex` of the torrent with v1 info-hash `infoHash`
        Magnet,     // a magnet link in `url`: its largest video file
        Unplayable, // anything else (ed2k, unknown schemes, undecodable private links)
    };
    Kind kind = Kind::Unplayable;
    std::string url;       // Source: the address, as UTF-8 (may hold percent escapes)
    std::string infoHash;  // Torrent: 40 upper-case hex digits
    std::string fileIndex; // Torrent: the index text as given
};

// Decodes a raw value: "tnurl://" + base64url, "bt://HASH/N", or the two-stage escaped form.
LinkTarget DecodeLinkValue(std::string_view rawValue);

// Why a value DecodeLinkValue finds unplayable cannot play, as the user typed it.
enum class UnplayableWhy {
    Empty,     // nothing was typed
    NoLink,    // text without a scheme ("film", the box's own hint): not a link at all
    Unplayable // a link of a kind the service does not play (ed2k, an unknown scheme, ...)
};
UnplayableWhy WhyUnplayable(std::string_view rawValue);

// True for http, https and ftp addresses with a host.
bool IsPlayableSource(std::string_view url);

// The last path part of an address, percent-decoded as UTF-8 (the host when the path has none).
std::string FileNameOfUrl(std::string_view url);

// The text the conversion page produces for a link: "tnurl://" + base64url of its bytes.
std::string ConvertToPrivateLink(std::string_view link);

} // namespace tnsvc
