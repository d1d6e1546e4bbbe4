// SPDX-License-Identifier: GPL-3.0-or-later
#include "scalemodel.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <list>
#include <random>
#include <unordered_map>

namespace scalesim {

namespace {

constexpr double kGiB = 1024.0 * 1024 * 1024;

// Bytes of one minute at a bit rate.
double MinuteBytes(double mbit) { return mbit * 1e6 / 8 * 60; }

// A least-recently-used set of film minutes with a byte capacity; every entry has the same size.
class MinuteLru {
public:
    MinuteLru(double capacityBytes, double entryBytes)
        : m_capacity(static_cast<std::size_t>(std::max(0.0, capacityBytes / entryBytes)))
    {
    }
    bool Touch(std::int64_t key)
    {
        const auto it = m_index.find(key);
        if (it == m_index.end())
            return false;
        m_order.splice(m_order.begin(), m_order, it->second);
        return true;
    }
    // Inserts a key; returns the keys it pushed out.
    std::vector<std::int64_t> Insert(std::int64_t key)
    {
        std::vector<std::int64_t> evicted;
        if (Touch(key))
            return evicted;
        m_order.push_front(key);
        m_index.emplace(key, m_order.begin());
        while (m_order.size() > m_capacity) {
            evicted.push_back(m_order.back());
            m_index.erase(m_order.back());
            m_order.pop_back();
        }
        return evicted;
    }

private:
    std::size_t m_capacity;
    std::list<std::int64_t> m_order;
    std::unordered_map<std::int64_t, std::list<std::int64_t>::iterator> m_index;
};

struct Film {
    bool made = false;
    int minutes = 0;
    bool convert = false;
    bool torrent = false;
    std::vector<int> convertedAt;  // minute of the simulation, -1: not in the store
    std::vector<bool> fetched;     // source minutes in the piece store
    int job = -1;                  // running job, -1: none
    bool queued = false;
    int viewers = 0;
};

struct Session {
    int film = 0;
    int start = 0;
    int watch = 0; // minutes this viewer watches
    int pos = 0;
    bool playing = false;
};

struct Job {
    int film = 0;
    double pos = 0;
    bool running = false;
};

struct QueuedJob {
    int film;
    int from;
};

std::int64_t Key(int film, int minute) { return std::int64_t(film) * 1000 + minute; }

class Model {
public:
    explicit Model(const Params &p)
        : m_p(p), m_rng(p.seed), m_films(static_cast<std::size_t>(std::max(1, p.catalogue))),
          m_store(p.storeGiB * kGiB, MinuteBytes(p.bitrateMbit)), m_edge(p.edgeGiB * kGiB, MinuteBytes(p.bitrateMbit))
    {
        // Popularity: Zipf over the catalogue.
        m_popularity.resize(m_films.size());
        double sum = 0;
        for (std::size_t i = 0; i < m_films.size(); ++i)
            m_popularity[i] = sum += 1.0 / std::pow(double(i + 1), p.zipf);
        for (double &c : m_popularity)
            c /= sum;
        // The day's curve: a floor all day and an evening peak around 21:00.
        m_dayCurve.resize(1440);
        double daySum = 0;
        for (int m = 0; m < 1440; ++m) {
            const double h = m / 60.0;
            const double fromPeak = std::min(std::abs(h - 21), 24 - std::abs(h - 21));
            m_dayCurve[m] = daySum += 0.3 + 2.0 * std::exp(-fromPeak * fromPeak / (2 * 2.5 * 2.5));
        }
        for (double &c : m_dayCurve)
            c /= daySum;
    }

    Figures Run()
    {
        MakeSessions();
        const int horizon = m_p.days * 1440 + m_p.maxFilmMinutes * 4 + 60;
        std::vector<int> waits;
        std::size_t next = 0;
        std::vector<int> active;
        for (int t = 0; t < horizon && (next < m_sessions.size() || !active.empty()); ++t) {
            while (next < m_sessions.size() && m_sessions[next].start == t) {
                active.push_back(static_cast<int>(next));
                ++m_films[m_sessions[next].film].viewers;
                ++next;
            }
            // Viewers ask for the minute they are at, so that jobs start in the same minute.
            for (int s : active)
                Ask(m_sessions[s]);
            StartQueued();
            AdvanceJobs(t);
            std::vector<int> still;
            for (int s : active) {
                Session &session = m_sessions[s];
                if (Watch(session, t, waits))
                    still.push_back(s);
                else if (--m_films[session.film].viewers == 0)
                    m_furthest.erase(session.film);
            }
            active.swap(still);
            m_f.peakViewers = std::max(m_f.peakViewers, static_cast<int>(active.size()));
            m_f.peakJobs = std::max(m_f.peakJobs, m_running);
            m_f.peakQueue = std::max(m_f.peakQueue, static_cast<int>(m_queue.size()));
        }
        std::sort(waits.begin(), waits.end());
        if (!waits.empty()) {
            m_f.startWaitP50 = waits[waits.size() / 2];
            m_f.startWaitP95 = waits[std::min(waits.size() - 1, waits.size() * 95 / 100)];
            m_f.startWaitMax = waits.back();
        }
        const double view = MinuteBytes(m_p.bitrateMbit) / kGiB;
        m_f.egressGiB = double(m_f.minutesWatched) * view;
        m_f.originGiB = double(m_originMinutes) * view;
        m_f.fetchGiB = double(m_fetchedMinutes) * MinuteBytes(m_p.sourceMbit) / kGiB;
        m_f.naiveFetchGiB = double(m_naiveFetchMinutes) * MinuteBytes(m_p.sourceMbit) / kGiB;
        m_f.storeEvictedGiB = double(m_evictedMinutes) * view;
        return m_f;
    }

private:
    double Uniform() { return std::uniform_real_distribution<double>(0, 1)(m_rng); }

    int Pick(const std::vector<double> &cdf)
    {
        const double u = Uniform();
        return static_cast<int>(std::min<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin(),
                                                      cdf.size() - 1));
    }

    Film &FilmAt(int index)
    {
        Film &f = m_films[index];
        if (!f.made) {
            // Each film's own draw, so that a film is the same whatever order it is first met in.
            std::mt19937_64 r(m_p.seed * 0x9E3779B97F4A7C15ULL + std::uint64_t(index) + 1);
            std::uniform_real_distribution<double> u(0, 1);
            f.made = true;
            f.minutes = m_p.minFilmMinutes + static_cast<int>(u(r) * (m_p.maxFilmMinutes - m_p.minFilmMinutes + 1));
            f.minutes = std::clamp(f.minutes, 1, 999);
            f.convert = u(r) < m_p.convertShare;
            f.torrent = u(r) < m_p.torrentShare;
            f.convertedAt.assign(f.minutes, -1);
            f.fetched.assign(f.minutes, false);
        }
        return f;
    }

    void MakeSessions()
    {
        const auto count = static_cast<std::int64_t>(std::llround(m_p.users * m_p.sessionsPerUserPerDay * m_p.days));
        m_sessions.reserve(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) {
            Session s;
            s.film = Pick(m_popularity);
            const Film &film = FilmAt(s.film);
            const int day = static_cast<int>(i % m_p.days);
            s.start = m_p.allStartAt >= 0 ? m_p.allStartAt : day * 1440 + Pick(m_dayCurve);
            if (Uniform() < m_p.earlyQuitShare) {
                const double quit = -std::log(1 - Uniform()) * m_p.earlyQuitMeanMinutes;
                s.watch = std::clamp(static_cast<int>(quit) + 1, 1, film.minutes);
            } else {
                s.watch = std::clamp(static_cast<int>(film.minutes * (0.85 + 0.15 * Uniform())), 1, film.minutes);
            }
            m_sessions.push_back(s);
            ++m_f.sessions;
            if (film.convert)
                ++m_f.convertedSessions;
        }
        std::stable_sort(m_sessions.begin(), m_sessions.end(),
                         [](const Session &a, const Session &b) { return a.start < b.start; });
    }

    // A viewer at a minute that is not converted yet wants a job on its film.
    void Ask(const Session &s)
    {
        Film &film = m_films[s.film];
        if (!film.convert || film.convertedAt[s.pos] >= 0)
            return;
        if (film.job >= 0) {
            // A job behind or ahead of the viewer: restart it where the viewer is, as a converter
            // restarts at a seek, when the viewer is before it.
            Job &job = m_jobs[film.job];
            job.pos = std::min(job.pos, double(s.pos));
            return;
        }
        if (!film.queued) {
            film.queued = true;
            m_queue.push_back({s.film, s.pos});
        } else {
            for (QueuedJob &q : m_queue)
                if (q.film == s.film)
                    q.from = std::min(q.from, s.pos);
        }
    }

    void StartQueued()
    {
        while (m_running < m_p.jobSlots && !m_queue.empty()) {
            const QueuedJob q = m_queue.front();
            m_queue.pop_front();
            Film &film = m_films[q.film];
            film.queued = false;
            int slot = -1;
            for (std::size_t i = 0; i < m_jobs.size(); ++i)
                if (!m_jobs[i].running)
                    slot = static_cast<int>(i);
            if (slot < 0) {
                slot = static_cast<int>(m_jobs.size());
                m_jobs.emplace_back();
            }
            m_jobs[slot] = Job{q.film, double(q.from), true};
            film.job = slot;
            ++m_running;
        }
    }

    void AdvanceJobs(int t)
    {
        for (std::size_t i = 0; i < m_jobs.size(); ++i) {
            Job &job = m_jobs[i];
            if (!job.running)
                continue;
            Film &film = m_films[job.film];
            const int limit = std::min(film.minutes, m_furthest[job.film] + 1 + m_p.jobAheadMinutes);
            double budget = m_p.jobSpeed;
            while (budget > 0 && job.pos < limit) {
                const int minute = static_cast<int>(job.pos);
                if (film.convertedAt[minute] < 0) {
                    const double step = std::min(budget, 1.0 - (job.pos - minute));
                    budget -= step;
                    job.pos += step;
                    if (job.pos >= minute + 1) {
                        film.convertedAt[minute] = t;
                        ++m_f.minutesConverted;
                        FetchSource(film, minute);
                        for (std::int64_t gone : m_store.Insert(Key(job.film, minute))) {
                            m_films[gone / 1000].convertedAt[gone % 1000] = -1;
                            ++m_evictedMinutes;
                        }
                    }
                } else {
                    job.pos = minute + 1; // already in the store: skipped at no cost
                }
            }
            if (film.viewers == 0 || job.pos >= film.minutes) {
                // At the end or nobody left to convert for: the job ends and frees its slot. A job
                // far enough ahead of its viewers only pauses, holding its slot, as a converter
                // does; a viewer who needs a minute it no longer has asks for a new one.
                job.running = false;
                film.job = -1;
                --m_running;
            }
        }
    }

    void FetchSource(Film &film, int minute)
    {
        if (!film.fetched[minute]) {
            film.fetched[minute] = true;
            ++m_fetchedMinutes;
            if (minute == 0 && film.torrent)
                ++m_f.filmsFetched;
        }
    }

    // One minute of a viewer; false once the viewer is done.
    bool Watch(Session &s, int t, std::vector<int> &waits)
    {
        Film &film = m_films[s.film];
        if (film.convert) {
            const int convertedAt = film.convertedAt[s.pos];
            if (convertedAt < 0) {
                if (s.playing)
                    ++m_f.stallMinutes;
                return true;
            }
            ++m_f.convertedMinutesWatched;
            if (convertedAt < s.start)
                ++m_f.convertedMinutesFromStore;
            m_store.Touch(Key(s.film, s.pos));
        } else {
            FetchSource(film, s.pos);
        }
        if (!s.playing) {
            s.playing = true;
            if (film.convert)
                waits.push_back(t - s.start);
        }
        ++m_f.minutesWatched;
        ++m_naiveFetchMinutes;
        if (!m_edge.Touch(Key(s.film, s.pos))) {
            ++m_originMinutes;
            m_edge.Insert(Key(s.film, s.pos));
        }
        m_furthest[s.film] = std::max(m_furthest[s.film], s.pos);
        ++s.pos;
        return s.pos < s.watch;
    }

    // Furthest position of a current viewer per film, kept by the viewers' minute; reset when a
    // film's last viewer leaves so that a later viewer's job is not sized by an old one.
    std::unordered_map<int, int> m_furthest;

private:
    Params m_p;
    std::mt19937_64 m_rng;
    std::vector<Film> m_films;
    std::vector<double> m_popularity;
    std::vector<double> m_dayCurve;
    std::vector<Session> m_sessions;
    std::vector<Job> m_jobs;
    std::deque<QueuedJob> m_queue;
    int m_running = 0;
    MinuteLru m_store;
    MinuteLru m_edge;
    std::int64_t m_originMinutes = 0;
    std::int64_t m_fetchedMinutes = 0;
    std::int64_t m_naiveFetchMinutes = 0;
    std::int64_t m_evictedMinutes = 0;
    Figures m_f;
};

} // namespace

Figures Simulate(const Params &params) { return Model(params).Run(); }

} // namespace scalesim
