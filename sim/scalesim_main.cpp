// SPDX-License-Identifier: GPL-3.0-or-later
// tarnview-scalesim: replays N users' day against the model of the service for many users
// (docs/scale.md) and prints what each tier must carry.
#include "scalemodel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes the stream because the same text serves two cases: help goes to stdout and main returns 0,
// while bad arguments send it to stderr and main returns 2.
void Usage(FILE *out)
{
    std::fprintf(out,
                 "usage: tarnview-scalesim [--users N[,N...]] [--catalogue M] [--slots J] [--job-speed X]\n"
                 "                         [--store-gib G] [--edge-gib G] [--zipf S] [--convert-share P] [--seed S]\n"
                 "Prints one line of figures for each number of users (default 1000,10000,100000, the\n"
                 "catalogue and the job slots scaled with them unless given).\n");
}

// Succeeds only if strtod read something and stopped at the end of the text, so "2.5" passes while
// "", "12x" and "-1" fail. NaN fails too, as it is not >= 0. The value is written even on failure,
// so callers must test the result first.
bool Number(const char *text, double &value)
{
    char *end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<int> users{1000, 10000, 100000};
    scalesim::Params base;
    // Remember that a figure was given by hand, so the loop over the user counts leaves it alone
    // instead of scaling it.
    bool fixedCatalogue = false, fixedSlots = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            Usage(stdout);
            return 0;
        }
        // Every option except help needs a value, so a lone last argument is an error. Help is
        // tested earlier for that reason.
        if (i + 1 >= argc) {
            Usage(stderr);
            return 2;
        }
        const char *v = argv[++i];
        double x = 0;
        // Handled before Number, which would reject a list such as "1000,5000" at the comma. The
        // given list replaces the default counts.
        if (a == "--users") {
            users.clear();
            for (const char *p = v; *p;) {
                char *end = nullptr;
                const long n = std::strtol(p, &end, 10);
                if (end == p || n <= 0) {
                    Usage(stderr);
                    return 2;
                }
                users.push_back(static_cast<int>(n));
                // Without a comma p stays where strtol stopped, so in "1000,5x" the next round
                // starts at "x", reads no digits and ends in the usage text.
                p = *end == ',' ? end + 1 : end;
            }
            continue;
        }
        if (!Number(v, x)) {
            Usage(stderr);
            return 2;
        }
        if (a == "--catalogue") {
            base.catalogue = static_cast<int>(x);
            fixedCatalogue = true;
        } else if (a == "--slots") {
            base.jobSlots = static_cast<int>(x);
            fixedSlots = true;
        } else if (a == "--job-speed") {
            base.jobSpeed = x;
        } else if (a == "--store-gib") {
            base.storeGiB = x;
        } else if (a == "--edge-gib") {
            base.edgeGiB = x;
        } else if (a == "--zipf") {
            base.zipf = x;
        } else if (a == "--convert-share") {
            base.convertShare = x;
        } else if (a == "--seed") {
            base.seed = static_cast<std::uint64_t>(x);
        } else {
            Usage(stderr);
            return 2;
        }
    }
    std::printf("%8s %8s %6s | %9s %8s %8s %9s | %8s %8s %8s | %9s %9s %9s %9s\n", "users", "films", "slots",
                "viewers", "jobs", "queue", "wait p95", "store", "stall", "conv h", "egress", "origin", "fetch",
                "naive");
    // Each round copies base afresh, so sizes scaled for one count do not leak into the next.
    for (int n : users) {
        scalesim::Params p = base;
        p.users = n;
        // One film for five users, but at least 200: 10000 users get 2000 films, 500 users get
        // 200.
        if (!fixedCatalogue)
            p.catalogue = std::max(200, n / 5);
        // One slot for a hundred users, but at least 4: 10000 users get 100, 300 users get 4.
        if (!fixedSlots)
            p.jobSlots = std::max(4, n / 100);
        const scalesim::Figures f = scalesim::Simulate(p);
        // The column widths must match the heading above, counting the unit: "%7.0f G" fills the
        // nine places of "%9s".
        std::printf("%8d %8d %6d | %9d %8d %8d %7.0f m | %7.1f%% %8lld %8.0f | %7.0f G %7.0f G %7.0f G %7.0f G\n", n,
                    p.catalogue, p.jobSlots, f.peakViewers, f.peakJobs, f.peakQueue, f.startWaitP95,
                    100 * f.StoreHitRate(), static_cast<long long>(f.stallMinutes), double(f.minutesConverted) / 60,
                    f.egressGiB, f.originGiB, f.fetchGiB, f.naiveFetchGiB);
    }
    return 0;
}
