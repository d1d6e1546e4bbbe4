// SPDX-License-Identifier: GPL-3.0-or-later
#include "playback/linkplay.h"

#include "net/household.h"
#include "settings/inifile.h"
#include "urlcodec/urlcodec.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace tarnview {
namespace {

// Turns text from an input box into something playable, and builds or recognises the service
// addresses that go with it. The text passes through CleanInput, which drops line breaks and outer
// spaces before undoing escapes, and ClassifyInput then tests the result from the strictest form
// to the loosest. Separate helpers build the listing, lookup and player addresses from a hash and
// read the listing's answer as plain text. The functions keep no state between calls, so they need
// no set order.
constexpr qsizetype kHashLength = 40;

bool isAsciiAlnum(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
}

bool isAsciiHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'F') || (u >= u'a' && u <= u'f');
}

bool startsWithNoCase(const QString &s, QStringView prefix)
{
    return s.startsWith(prefix, Qt::CaseInsensitive);
}

// Spaces only: tabs and other white space stay.
QString trimSpaces(const QString &s)
{
    qsizetype from = 0;
    qsizetype to = s.size();
    while (from < to && s.at(from) == u' ')
        ++from;
    while (to > from && s.at(to - 1) == u' ')
        --to;
    return s.mid(from, to - from);
}

const QString kIndexMarker = QStringLiteral("\"index\":");

QString withoutLineBreaks(const QString &boxText)
{
    QString s = boxText;
    // Only the pair goes; a lone "\n" stays. Removing it before trimming lets "abc \r\n" lose its
    // last space too.
    s.remove(QStringLiteral("\r\n"));
    return trimSpaces(s);
}

// A link copied from a web browser names its file in UTF-8 escapes: those
// are characters before the escapes of the program's own rule are undone.
QString unescapeLink(const QString &text)
{
    return UrlUnescape(DecodeUtf8Escapes(text));
}

} // namespace

bool CheckHash(const QString &text)
{
    if (text.size() != kHashLength)
        return false;
    bool ok = true;
    for (const QChar c : text)
        ok = isAsciiAlnum(c) && ok;
    return ok;
}

QString ReadCookie(const QString &cookies, const QString &name)
{
    QString result;
    const QStringList pieces = cookies.split(u';');
    for (const QString &piece : pieces) {
        if (!piece.contains(name))
            continue;
        // The name may match anywhere in a piece and later matches overwrite earlier ones: for
        // "id", the text "id=1; pid=2" gives "2". A value stops at its own next "=".
        result = piece.section(u'=', 1, 1);  // empty when the piece has no "="
    }
    return result;
}

QString PlayerUrlPrefix(const QString &serviceBase, const QString &pidCode)
{
    return serviceBase + u"/Player.Asp?PidCode="_qs + pidCode + u"&url="_qs;
}

bool IsPlayerPageAddress(const QString &serviceBase, const QUrl &address)
{
    const QUrl base(serviceBase);
    return address.scheme() == base.scheme() && address.host() == base.host()
        && address.port(80) == base.port(80) && address.path() == base.path() + u"/Player.Asp"_qs;
}

QString CleanInput(const QString &boxText)
{
    return unescapeLink(withoutLineBreaks(boxText));
}

QString CleanWebLink(const QString &boxText)
{
    // "#" ends the address and "?" starts its query: decoded, a name holding
    // them would ask the server for another file, and "%" would start an
    // escape of its own. Their escapes stay as they are; the text between
    // them is cleaned as any other.
    static const QRegularExpression kept(QStringLiteral("%(23|3[Ff]|25)"));
    const QString s = withoutLineBreaks(boxText);
    QString out;
    qsizetype from = 0;
    for (QRegularExpressionMatchIterator it = kept.globalMatch(s); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        // For "a%20b%23c", "a%20b" and "c" are cleaned separately and "%23" is put back between
        // them as written.
        out += unescapeLink(s.mid(from, match.capturedStart() - from)) + match.captured();
        from = match.capturedEnd();
    }
    return out + unescapeLink(s.mid(from));
}

PlayRequest ClassifyInput(const QString &boxText)
{
    const QString s = CleanInput(boxText);

    if (CheckHash(s))
        return {PlayRequest::Hash, s, {}};

    const qsizetype btih = s.indexOf(u"btih:", 0, Qt::CaseInsensitive);
    // In "magnet:?xt=urn:btih:" the marker sits at 15, so the hash is read from 20. Without a
    // marker the text from offset 4 starts "et:", whose colon fails CheckHash, so such a link is
    // not taken as a hash.
    const QString magnetHash = s.mid(btih >= 0 ? btih + 5 : 4, kHashLength);
    if (startsWithNoCase(s, u"magnet:?") && CheckHash(magnetHash)) {
        // The link's parameters keep their escapes: a tracker's address may
        // hold a "&" or "=" of its own.
        const QString typed = withoutLineBreaks(boxText);
        return {PlayRequest::Hash, magnetHash, startsWithNoCase(typed, u"magnet:?") ? typed : s};
    }

    if (s.endsWith(u".torrent", Qt::CaseInsensitive))
        return {PlayRequest::Hash, s.right(48).left(kHashLength), {}};

    // Starts again from boxText because s has already had the escapes undone that CleanWebLink
    // must keep.
    if (startsWithNoCase(s, u"http://") || startsWithNoCase(s, u"ftp://"))
        return {PlayRequest::WebLink, CleanWebLink(boxText), {}};

    if (startsWithNoCase(s, u"tnurl://"))
        return {PlayRequest::PrivateLink, s, {}};

    return {PlayRequest::Other, UrlEscape(s), {}};
}

QString LocalTorrentPath(const QString &boxText)
{
    const QString s = CleanInput(boxText);
    if (!s.endsWith(u".torrent", Qt::CaseInsensitive))
        return {};
    if (s.startsWith(u'/'))
        return s;
    if (startsWithNoCase(s, u"file://")) {
        const QUrl url(s);
        return url.isLocalFile() && url.host().isEmpty() ? url.toLocalFile() : QString();
    }
    return {};
}

QString ListingUrl(const QString &listingHost, const QString &hash)
{
    // Encoding also covers "/", so the hash stays a single path segment.
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(hash.toUpper()));
    return ServiceScheme(listingHost) + listingHost + u"/req_subBT/info_hash/"_qs + segment + u"/req_num/1000/req_offset/0"_qs;
}

ListingAnswer ParseListing(const QString &response)
{
    ListingAnswer answer;
    const qsizetype markers = response.count(kIndexMarker);
    answer.found = markers >= 1;
    // Counts markers in the raw text: one means a single file, two or more several.
    answer.multiFile = markers >= 2;
    if (answer.found)
        answer.firstIndex = TextBetween(response, kIndexMarker + u' ', u","_qs);
    return answer;
}

bool IsInfoHash(const QString &text)
{
    if (text.size() != kHashLength)
        return false;
    // Stricter than CheckHash, which lets through any ASCII letter: 40 characters with a "g" among
    // them pass there and fail here.
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return isAsciiHexDigit(c); });
}

QString LookupPageUrl(const QString &serviceBase, const QString &hashUpper)
{
    return serviceBase + u"/lookup/"_qs + hashUpper;
}

QString BtPlayerValue(const QString &hashUpper, const QString &index)
{
    return u"bt://"_qs + hashUpper.toUpper() + u'/' + index;
}

} // namespace tarnview
