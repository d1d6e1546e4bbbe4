// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A model of the video service run for many users (docs/scale.md): viewers start films over a
// day, torrents are fetched once into a shared piece store, films the player cannot decode are
// converted by jobs on a scheduler with a fixed number of slots, converted segments live in
// object storage behind a CDN. The simulation steps one minute at a time and counts what the plan
// has to be sized for: conversions at once, the queue in front of them, how often a film is
// already converted, and the bytes each tier sends.

#include <cstdint>
#include <vector>

namespace scalesim {

struct Params {
    int users = 1000;
    double sessionsPerUserPerDay = 1.2;
    int catalogue = 2000;          // distinct films
    double zipf = 0.9;             // popularity skew of the catalogue
    double convertShare = 0.55;    // films the player cannot decode directly
    double torrentShare = 0.8;     // films that come from a torrent (the rest from a web link)
    int minFilmMinutes = 80;
    int maxFilmMinutes = 140;
    double earlyQuitShare = 0.3;   // viewers who stop after a few minutes
    double earlyQuitMeanMinutes = 10;
    double bitrateMbit = 5;        // the 1080p rendition the player is served
    double sourceMbit = 8;         // what a source file holds a minute
    int jobSlots = 50;             // conversion jobs the scheduler runs at once
    double jobSpeed = 3;           // film minutes a job converts per minute
    int jobAheadMinutes = 2;       // a job runs at most this far ahead of its furthest viewer
    double storeGiB = 2048;        // object storage for converted segments (least recently used goes)
    double edgeGiB = 256;          // the CDN's edge cache in front of it
    int days = 1;
    std::uint64_t seed = 1;
    // Every session starts within this minute of the day when >= 0 (tests; -1: a day's curve).
    int allStartAt = -1;
};

struct Figures {
    std::int64_t sessions = 0;
    std::int64_t convertedSessions = 0;   // sessions of films that need conversion
    int peakJobs = 0;                     // conversions running at once, at the busiest minute
    int peakQueue = 0;                    // job requests waiting for a slot, at the busiest minute
    int peakViewers = 0;
    double startWaitP50 = 0;              // minutes from Play to the first converted minute
    double startWaitP95 = 0;
    double startWaitMax = 0;
    std::int64_t minutesWatched = 0;
    std::int64_t convertedMinutesWatched = 0;
    std::int64_t convertedMinutesFromStore = 0; // already converted when the viewer got there
    std::int64_t minutesConverted = 0;          // job work, film minutes
    std::int64_t stallMinutes = 0;              // minutes a viewer waited mid-film for the job
    std::int64_t filmsFetched = 0;              // torrents the fetchers brought into the piece store
    double egressGiB = 0;        // CDN to viewers
    double originGiB = 0;        // object storage to the CDN (edge misses)
    double fetchGiB = 0;         // swarm and web sources into the service
    double naiveFetchGiB = 0;    // the same if every session fetched its own copy
    double storeEvictedGiB = 0;
    double StoreHitRate() const
    {
        return convertedMinutesWatched ? double(convertedMinutesFromStore) / double(convertedMinutesWatched) : 0;
    }
};

Figures Simulate(const Params &params);

} // namespace scalesim
