// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "http/routetable.h"
#include "result.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tnsvc {

// Where the user stopped each film, by the film's address here (a web source or a torrent's
// file), kept in one small file of the data folder so that it outlives the browser profile.
// Only a stop that leaves something to resume counts: one within the first or the last
// minute forgets the film instead. The addresses are kept as digests, the newest
// kMaxEntries only, and the file is replaced as a whole on every change.
class ResumeStore {
public:
    static constexpr std::size_t kMaxEntries = 1000;
    static constexpr double kMargin = 60; // seconds at either end that leave nothing to resume

    explicit ResumeStore(std::string path) : path_(std::move(path)) {}

    std::optional<double> Position(const std::string &film);
    // `duration` <= 0 when it is not known: then only the start counts.
    Result<void> Remember(const std::string &film, double position, double duration);

private:
    struct Entry {
        double position = 0;
        long long savedAt = 0;  // seconds since the epoch
        std::uint64_t order = 0; // among entries of the same second; the oldest goes first
    };
    static bool Older(const Entry &a, const Entry &b);
    void LoadOnce();
    Result<void> Save() const;

    std::string path_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::map<std::string, Entry> entries_; // digest -> entry
    std::uint64_t nextOrder_ = 0;
};

// GET <base>/resume?film=<address>       -> {"position": seconds or null}
// POST <base>/resume film=&position=&duration=  (form-encoded)
// Both behind the table's guard (only the service's own pages may ask): where someone stopped
// tells what they watch.
void AddResumeRoutes(http::RouteTable &routes, ResumeStore &store);

} // namespace tnsvc
