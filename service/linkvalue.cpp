// SPDX-License-Identifier: GPL-3.0-or-later
#include "linkvalue.h"

#include "textutil.h"

namespace tnsvc {

namespace {

// Turns the raw link text of a player page address into a playable target, or into the reason why
// there is none. DecodeLinkValue tries the two fixed prefixes first and only then the
// percent-decoded text. A matching prefix settles the branch, so a malformed private or torrent
// link ends as Unplayable and is not retried as another form. IsPlayableSource is the shared gate
// for web addresses, whether they arrive in base64 or escaped. The functions keep no state between
// calls.
constexpr std::string_view kPrivatePrefix = "tnurl://";
constexpr std::string_view kTorrentPrefix = "bt://";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The part of an address after "scheme://", up to the path.
std::string_view Authority(std::string_view url)
{
    const auto sep = url.find("://");
    if (sep == std::string_view::npos)
        return {};
    std::string_view rest = url.substr(sep + 3);
    // Without a delimiter find_first_of gives npos, and substr then takes all that is left.
    return rest.substr(0, rest.find_first_of("/?#"));
}

} // namespace

bool IsPlayableSource(std::string_view url)
{
    if (!(StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://")
          || StartsWithNoCase(url, "ftp://")))
        return false;
    std::string_view authority = Authority(url);
    // The last "@" ends the user info, which may hold one itself: "a@b@host" leaves "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (authority.empty() || authority.front() == ':')
        return false;
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, count as
    // below 0x20 and get the address refused.
    for (char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            return false;
    }
    return true;
}

std::string FileNameOfUrl(std::string_view url)
{
    const auto sep = url.find("://");
    std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
    const auto pathStart = rest.find_first_of("/?#");
    const std::string_view host = rest.substr(0, pathStart);
    std::string_view path;
    if (pathStart != std::string_view::npos && rest[pathStart] == '/') {
        path = rest.substr(pathStart);
        path = path.substr(0, path.find_first_of("?#"));
    }
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    std::string_view last = path.substr(path.rfind('/') + 1);
    if (last.empty())
        last = host;
    // Decoding comes after the split, so an escaped slash does not cut the name: "a%2Fb" becomes
    // "a/b".
    return SanitizeUtf8(PercentDecode(last, false));
}

// The link is not checked here; DecodeLinkValue judges it when the text comes back.
std::string ConvertToPrivateLink(std::string_view link)
{
    return std::string(kPrivatePrefix) + Base64UrlEncode(link);
}

LinkTarget DecodeLinkValue(std::string_view rawValue)
{
    LinkTarget target;
    if (StartsWithNoCase(rawValue, kPrivatePrefix)) {
        // The browser may have escaped characters of the value (a plain space becomes %20);
        // base64 text itself never holds "%", so undoing that is safe.
        std::string body = PercentDecode(rawValue.substr(kPrivatePrefix.size()), false);
        std::string compact;
        for (char c : body) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                compact += c;
        }
        const auto decoded = Base64Decode(compact);
        if (decoded && !decoded->empty() && IsValidUtf8(*decoded) && IsPlayableSource(*decoded)) {
            target.kind = LinkTarget::Kind::Source;
            target.url = *decoded;
        }
        return target;
    }
    if (StartsWithNoCase(rawValue, kTorrentPrefix)) {
        const std::string_view rest = rawValue.substr(kTorrentPrefix.size());
        const auto slash = rest.find('/');
        const std::string_view hash = rest.substr(0, slash);
        // Without a slash the index is empty, which fails the check below.
        const std::string_view index = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        bool hashOk = hash.size() == 40;
        for (char c : hash)
            hashOk = hashOk && IsHex(c);
        // Nine digits at most keep the number within a 32-bit int.
        bool indexOk = !index.empty() && index.size() <= 9;
        for (char c : index)
            indexOk = indexOk && c >= '0' && c <= '9';
        if (hashOk && indexOk) {
            target.kind = LinkTarget::Kind::Torrent;
            // Gives each hash one spelling: "aB" becomes "ab" and then "AB".
            target.infoHash = AsciiLower(hash);
            for (char &c : target.infoHash)
                c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
            target.fileIndex = std::string(index);
        }
        return target;
    }
    // The two-stage escaped form: decoding it once gives the link with its non-ASCII
    // characters still written as UTF-8 percent escapes.
    std::string link = PercentDecode(rawValue, true);
    if (StartsWithNoCase(link, "magnet:?")) {
        target.kind = LinkTarget::Kind::Magnet;
        target.url = std::move(link);
        return target;
    }
    if (IsPlayableSource(link)) {
        target.kind = LinkTarget::Kind::Source;
        target.url = std::move(link);
    }
    return target;
}

UnplayableWhy WhyUnplayable(std::string_view rawValue)
{
    // Decodes as DecodeLinkValue does, so both judge the same text.
    std::string link = StartsWithNoCase(rawValue, kPrivatePrefix) || StartsWithNoCase(rawValue, kTorrentPrefix)
        ? std::string(rawValue)
        : PercentDecode(rawValue, true);
    const auto first = link.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return UnplayableWhy::Empty;
    link.erase(0, first);
    // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::size_t i = 0;
    if (!isLetter(link[0]))
        return UnplayableWhy::NoLink;
    while (i < link.size()
           && (isLetter(link[i]) || (link[i] >= '0' && link[i] <= '9') || link[i] == '+' || link[i] == '-'
               || link[i] == '.'))
        ++i;
    return i < link.size() && link[i] == ':' ? UnplayableWhy::Unplayable : UnplayableWhy::NoLink;
}

} // namespace tnsvc
