// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tnsvc {

// Texts shared with the program: the page title that names what plays starts with
// kNowPlayingPrefix; kNoInformation stands for a name that cannot be given.
inline constexpr char kNowPlayingPrefix[] = "我正在使用播放特权观看：";
inline constexpr char kNoInformation[] = "暂时无法获取播放信息";

// `dataProblem`: why the data folder cannot be written (empty when it can).
std::string StartPageHtml(bool newCode, const std::string &dataProblem = {});
std::string ConversionPageHtml();

// A player page that plays `mediaUrl` (an address of this service) and names it `fileName`.
std::string PlayerPageHtml(const std::string &mediaUrl, const std::string &fileName);
// The files of a torrent its player page offers to switch to; `current` is the index playing.
// No files: the page has no file list.
struct PlayerFileList {
    struct Entry {
        int index = 0;
        std::string name;
        std::int64_t size = 0;
    };
    std::string infoHash;
    int current = -1;
    std::vector<Entry> files;
};

// A player page for a file of a torrent: shows how far the download is until the first
// frame, from `statusUrl`, and the torrent's other files in a panel at the right.
std::string TorrentPlayerPageHtml(const std::string &streamUrl, const std::string &statusUrl, const std::string &fileName,
                                  const PlayerFileList &fileList = {});
// Shown while a torrent's file list is looked for; reloads once it is known.
std::string TorrentPendingPageHtml(const std::string &statusUrl);
// Shown by the program while it waits for a torrent's file list: whether the metadata is
// there, the peers found, the seconds waited out of `waitSeconds`, from `statusUrl`.
std::string TorrentLookupPageHtml(const std::string &statusUrl, int waitSeconds);
// A player page for a link that cannot be played; its title says so at once.
std::string UnplayablePageHtml(const std::string &reason);
// Shown for a player page address whose player code this service did not issue.
std::string BadCodePageHtml();
std::string NotFoundPageHtml();
// The service cannot do what was asked; `reason` says why, for the person reading it.
std::string ServiceErrorPageHtml(const std::string &reason = "服务暂时无法完成这个请求，请稍后再试。");

} // namespace tnsvc
