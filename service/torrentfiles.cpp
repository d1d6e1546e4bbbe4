// SPDX-License-Identifier: GPL-3.0-or-later
#include "torrentfiles.h"

#include "mediatypes.h"
#include "textutil.h"

#include <algorithm>

namespace tnsvc {

namespace {

// Picks which files of a torrent are offered, and in what order. ListedFiles drops pad files and
// copies out the videos; if there are none it returns the remaining files, otherwise it removes
// smaller samples and sorts. PlayableListedFiles only filters that result, so both lists share one
// order. No state is kept between calls.
std::string_view FileName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Judged by the name; this is the one place that says what counts as a video of a torrent.
bool IsVideo(const TorrentFileEntry &file)
{
    return !file.pad && file.size > 0 && MediaKindOfName(FileName(file.path)) == MediaKind::Video;
}

// "sample" as a word of the file's name or of a folder above it: "film.sample.mkv",
// "Sample/film.mkv", "film-SAMPLE.mp4", but not "samples.mkv" or "sampler.mp4".
bool IsNamedSample(const TorrentFileEntry &file)
{
    const std::string path = AsciiLower(file.path);
    const auto isWordByte = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes from 0x80 up belong to non-ASCII UTF-8 characters and count as letters, so
        // "sample" joined to such text is no separate word.
        return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b >= 0x80;
    };
    constexpr std::string_view kWord = "sample";
    // A failed hit moves on by one byte: in "samples/sample.mkv" the hit at 0 fails on the "s",
    // the one at 8 matches.
    for (auto at = path.find(kWord); at != std::string::npos; at = path.find(kWord, at + 1)) {
        const auto end = at + kWord.size();
        if ((at == 0 || !isWordByte(path[at - 1])) && (end == path.size() || !isWordByte(path[end])))
            return true;
    }
    return false;
}

} // namespace

std::vector<TorrentFileEntry> ListedFiles(std::vector<TorrentFileEntry> files)
{
    std::erase_if(files, [](const TorrentFileEntry &f) { return f.pad; });
    std::vector<TorrentFileEntry> videos;
    std::copy_if(files.begin(), files.end(), std::back_inserter(videos), IsVideo);
    if (videos.empty())
        return files;

    // Stays 0 when every video is named a sample; no size is below that, so all are kept.
    std::int64_t largestFilm = 0;
    for (const TorrentFileEntry &v : videos) {
        if (!IsNamedSample(v))
            largestFilm = std::max(largestFilm, v.size);
    }
    std::erase_if(videos, [largestFilm](const TorrentFileEntry &v) { return IsNamedSample(v) && v.size < largestFilm; });
    std::stable_sort(videos.begin(), videos.end(),
                     [](const TorrentFileEntry &a, const TorrentFileEntry &b) { return a.size > b.size; });
    return videos;
}

std::vector<TorrentFileEntry> PlayableListedFiles(std::vector<TorrentFileEntry> files)
{
    std::vector<TorrentFileEntry> listed = ListedFiles(std::move(files));
    // The size is tested again because a listing without videos never passed IsVideo and may hold
    // empty files.
    std::erase_if(listed, [](const TorrentFileEntry &f) { return f.size <= 0 || !IsPlayableMediaName(FileName(f.path)); });
    return listed;
}

std::string PathInTorrent(const TorrentFileEntry &file)
{
    const auto slash = file.path.find('/');
    return slash == std::string::npos ? file.path : file.path.substr(slash + 1);
}

} // namespace tnsvc
