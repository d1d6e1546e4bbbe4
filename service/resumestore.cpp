// SPDX-License-Identifier: GPL-3.0-or-later
#include "resumestore.h"

#include "atomicfile.h"
#include "config.h"
#include "jsonwriter.h"
#include "responses.h"
#include "textutil.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <sstream>
#include <vector>

namespace tnsvc {

namespace {

// Remembers where playback of each film stopped and answers for it over HTTP. The GET route asks
// Position and the POST route calls Remember; both lock the mutex, and whichever call comes first
// fills the map from the file through LoadOnce. Remember then changes the map and has Save rewrite
// the whole file from it. LoadOnce and Save take no lock themselves, so they must be called with
// the mutex held.
constexpr std::size_t kLongestAddress = 8192;

// The result is the map key and the first word of a saved line. Changing the hash or its spelling
// would leave saved positions unfindable.
std::string Digest(const std::string &film)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(film.data(), film.size(), digest, &size, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

bool IsDigest(const std::string &text)
{
    // A SHA-256 digest is 32 bytes, hence 64 hex digits. Upper case is refused because Digest
    // writes lower case, so such a key would never be looked up successfully.
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

long long Now()
{
    // Wall-clock time, because the value is saved and compared with those of earlier runs; a
    // steady clock has no meaning across them.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A number of seconds a player can be at: finite, not negative, less than a year.
std::optional<double> Seconds(const std::string &text)
{
    // stod throws for text without a number, the empty string included, and for a value out of
    // range; the catch turns both into no value.
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        // stod stops at the first character it cannot use: "12abc" gives 12 with used at 2 of 5,
        // so it is refused. It also accepts "nan" and "inf", which isfinite rejects.
        if (used != text.size() || !std::isfinite(value) || value < 0 || value > 366.0 * 24 * 3600)
            return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

void ResumeStore::LoadOnce()
{
    if (loaded_)
        return;
    // Set before the read, so a missing or unreadable file is not tried again and the store goes
    // on with an empty map.
    loaded_ = true;
    // One line per film: "<digest> <position> <saved at>". A damaged line is skipped.
    const auto text = ReadSmallFile(path_, 256 * 1024);
    if (!text)
        return;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string digest;
        std::string position;
        long long savedAt = 0;
        if (!(words >> digest >> position >> savedAt) || !IsDigest(digest))
            continue;
        // Fresh order numbers follow the line order, so entries saved within one second keep their
        // rank after a restart. If a digest occurs twice, the later line wins.
        if (const auto seconds = Seconds(position))
            entries_[digest] = Entry{*seconds, savedAt, nextOrder_++}; // the file lists the oldest first
    }
}

bool ResumeStore::Older(const Entry &a, const Entry &b)
{
    // The save time decides first. Of two entries saved at second 1000 with orders 4 and 7, the
    // one with 4 is older.
    return a.savedAt != b.savedAt ? a.savedAt < b.savedAt : a.order < b.order;
}

Result<void> ResumeStore::Save() const
{
    // The map is sorted by digest, so the entries are copied and sorted by age. The order number
    // is not written; the position of the line carries it.
    std::vector<std::pair<std::string, Entry>> byAge(entries_.begin(), entries_.end());
    std::sort(byAge.begin(), byAge.end(), [](const auto &a, const auto &b) { return Older(a.second, b.second); });
    std::string text;
    char number[64];
    for (const auto &[digest, entry] : byAge) {
        // One decimal is kept: 83.27 is saved as 83.3, so a position may differ slightly once it
        // has been reloaded.
        std::snprintf(number, sizeof(number), " %.1f %lld\n", entry.position, entry.savedAt);
        text += digest + number;
    }
    return ReplaceFile(path_, text);
}

std::optional<double> ResumeStore::Position(const std::string &film)
{
    std::lock_guard lock(mutex_);
    LoadOnce();
    const auto it = entries_.find(Digest(film));
    if (it == entries_.end())
        return std::nullopt;
    return it->second.position;
}

// The map changes before the file does. When Save fails, the error is returned but Position
// already gives the new state, and the next successful Save writes it.
Result<void> ResumeStore::Remember(const std::string &film, double position, double duration)
{
    std::lock_guard lock(mutex_);
    LoadOnce();
    const std::string digest = Digest(film);
    // With a duration of 3600, positions from 60 to 3540 are kept, while 59 and 3541 forget the
    // film. A known duration under 120 leaves no position to keep.
    const bool nothingLeft = position < kMargin || (duration > 0 && position > duration - kMargin);
    if (nothingLeft) {
        // Nothing was stored for this film, so the file needs no rewrite.
        if (entries_.erase(digest) == 0)
            return {};
    } else {
        // Saving a film again gives it a new time and order number, so it moves up in age instead
        // of keeping its old place.
        entries_[digest] = Entry{position, Now(), nextOrder_++};
        while (entries_.size() > kMaxEntries) {
            const auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                                 [](const auto &a, const auto &b) { return Older(a.second, b.second); });
            entries_.erase(oldest);
        }
    }
    return Save();
}

void AddResumeRoutes(http::RouteTable &routes, ResumeStore &store)
{
    const std::string path = std::string(kBasePath) + "/resume";
    routes.Add("GET", path, [&store](const http::Request &req, http::Response &res) {
                   const std::string film = PercentDecode(QueryParam(req.query, "film"), true);
                   JsonWriter w;
                   w.BeginObject().Key("position");
                   // An empty or overlong address gets the same null as an unknown film, with
                   // status 200; the POST route refuses it with 400.
                   const auto position = film.empty() || film.size() > kLongestAddress ? std::nullopt : store.Position(film);
                   if (position)
                       w.Number(*position);
                   else
                       w.Null();
                   res.headers.Set("Cache-Control", "no-store");
                   SetJson(res, 200, w.EndObject());
               });
    routes.Add("POST", path, [&store](const http::Request &req, http::Response &res) {
                   const std::string film = PercentDecode(QueryParam(req.body, "film"), true);
                   const auto position = Seconds(PercentDecode(QueryParam(req.body, "position"), true));
                   const auto duration = Seconds(PercentDecode(QueryParam(req.body, "duration"), true));
                   if (film.empty() || film.size() > kLongestAddress || !position) {
                       SetText(res, 400, "a film and a position are needed\n");
                       return;
                   }
                   // A missing or unusable duration does not refuse the request: it becomes 0, and
                   // Remember then checks only the start.
                   if (const Result<void> saved = store.Remember(film, *position, duration.value_or(0)); !saved) {
                       SetText(res, 503, "cannot keep the position: " + saved.error() + "\n");
                       return;
                   }
                   SetText(res, 200, "kept\n");
               },
               16 * 1024);
}

} // namespace tnsvc
