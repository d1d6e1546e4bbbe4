// SPDX-License-Identifier: GPL-3.0-or-later
// Stands in for the converter where a test needs to set how fast segments come: takes the
// converter's command line, writes the segment files, segment lists and progress lines the
// session reads, at the pace its input names ("ms=<per segment>,bytes=<per segment file>"),
// and reads nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Output {
    std::string list;
    std::string pattern; // "<folder>/o<k>_%d.ts"
};

long Setting(const std::string &input, const char *name, long fallback)
{
    const std::string key = std::string(name) + "=";
    const auto at = input.find(key);
    return at == std::string::npos ? fallback : std::strtol(input.c_str() + at + key.size(), nullptr, 10);
}

std::string NameOf(const std::string &pattern, int index)
{
    char path[4096];
    std::snprintf(path, sizeof(path), pattern.c_str(), index);
    return path;
}

} // namespace

int main(int argc, char **argv)
{
    std::string input;
    int first = 0;
    int segments = 5;
    std::vector<Output> outputs;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "-i") {
            input = value;
        } else if (arg == "-segment_start_number") {
            first = std::atoi(value.c_str());
        } else if (arg == "-segment_times") {
            // One cut between every two segments, and one past the end.
            segments = 1;
            for (const char c : value)
                segments += c == ',';
        } else if (arg == "-segment_list") {
            outputs.push_back({value, {}});
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.size() > 6 && arg.compare(arg.size() - 6, 6, "_%d.ts") == 0) {
            for (Output &o : outputs) {
                if (o.pattern.empty()) {
                    o.pattern = arg;
                    break;
                }
            }
        }
    }
    const long perSegmentMs = Setting(input, "ms", 0);
    const long bytes = Setting(input, "bytes", 10000);
    const std::vector<char> chunk(static_cast<std::size_t>(bytes / 4 + 1), 'x');
    for (int n = 0; n < segments; ++n) {
        const int index = first + n;
        for (const Output &o : outputs) {
            // Written in four parts, as a growing file the session sees while it is made.
            std::FILE *file = std::fopen(NameOf(o.pattern, index).c_str(), "wb");
            if (!file)
                return 1;
            for (int part = 0; part < 4; ++part) {
                std::fwrite(chunk.data(), 1, static_cast<std::size_t>(part < 3 ? bytes / 4 : bytes - 3 * (bytes / 4)), file);
                std::fflush(file);
                std::this_thread::sleep_for(std::chrono::milliseconds(perSegmentMs / 4));
            }
            std::fclose(file);
            std::FILE *list = std::fopen(o.list.c_str(), "ab");
            if (!list)
                return 1;
            const std::string name = NameOf(o.pattern, index);
            std::fprintf(list, "%s,%d.000,%d.000\n", name.substr(name.rfind('/') + 1).c_str(), index, index + 1);
            std::fclose(list);
        }
        std::printf("out_time_us=%lld\nprogress=continue\n", static_cast<long long>(index + 1) * 3000000);
        std::fflush(stdout);
    }
    std::printf("progress=end\n");
    return 0;
}
