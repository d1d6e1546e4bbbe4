// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QUrl>

namespace tarnview {

// The pure part of the play command: cleaning and classifying the input box
// text, the player page address and the torrent listing.

// True when `text` is 40 characters, each an ASCII digit or letter (letters
// beyond "f" included).
bool CheckHash(const QString &text);

// Value of the last ";"-separated piece of `cookies` that contains `name`
// anywhere (case-sensitive, no trimming): the text between its first and
// second "=". A matching piece without "=" gives an empty value.
QString ReadCookie(const QString &cookies, const QString &name);

// serviceBase + "/Player.Asp?PidCode=" + pidCode + "&url="; the link value
// follows directly.
QString PlayerUrlPrefix(const QString &serviceBase, const QString &pidCode);

// True when `address` is a player page of the service at `serviceBase`: the same scheme,
// host and port, and the path "/Player.Asp" below the service's path.
bool IsPlayerPageAddress(const QString &serviceBase, const QUrl &address);

// The input box text with every CR LF pair removed, leading and trailing
// spaces (only spaces) trimmed, its UTF-8 escapes decoded (DecodeUtf8Escapes),
// then UrlUnescape'd.
QString CleanInput(const QString &boxText);

// CleanInput for an http or ftp link, except that the escapes of "#", "?"
// and "%" ("%23", "%3F", "%25") stay escapes: decoded, they would change
// which file the link names.
QString CleanWebLink(const QString &boxText);

struct PlayRequest {
    enum Kind {
        Hash,        // value: the text to hand to PlayerBT
        WebLink,     // value: CleanWebLink of the http:// or ftp:// link, for the conversion page
        PrivateLink, // value: the cleaned tnurl:// link, appended to the prefix unchanged
        Other        // value: UrlEscape of the cleaned text, appended to the prefix
    };
    Kind kind = Other;
    QString value;
    // Hash from a magnet link: the link as typed (CR LF pairs and the outer
    // spaces removed, its escapes kept), whose other parts name sources.
    QString magnet;
};

// Classifies the input box text in the play command's order: hash, magnet
// link with a 40-character hash, torrent name (the first 40 of its last 48
// characters), http/ftp link, tnurl link, anything else.
PlayRequest ClassifyInput(const QString &boxText);

// The file a torrent name in the box names on this computer: the cleaned
// text when it is an absolute path or a file:// address ending in
// ".torrent"; empty for anything else (web addresses, bare names).
QString LocalTorrentPath(const QString &boxText);

// "http://" + listingHost + "/req_subBT/info_hash/" + HASH + "/req_num/1000/req_offset/0".
// A torrent name typed in the box reaches here unchecked: whatever it holds
// stays inside its one path segment (percent-encoded), so it can never point
// the request at another path or add a query.
QString ListingUrl(const QString &listingHost, const QString &hash);

struct ListingAnswer {
    bool found = false;     // the index marker occurs at all
    bool multiFile = false; // it occurs at least twice
    QString firstIndex;     // text between the first `"index": ` and the next ","
};

ListingAnswer ParseListing(const QString &response);

// True when `text` is 40 hexadecimal digits: an info-hash as the service
// looks it up (CheckHash also lets other letters through).
bool IsInfoHash(const QString &text);

// serviceBase + "/lookup/" + HASH: the service's page that shows how its
// lookup of a torrent's file list goes.
QString LookupPageUrl(const QString &serviceBase, const QString &hashUpper);

// "bt://" + upper-case hash + "/" + index: the link value of a torrent file.
QString BtPlayerValue(const QString &hashUpper, const QString &index);

} // namespace tarnview
