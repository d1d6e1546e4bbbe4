// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string_view>

namespace tnsvc {

enum class MediaKind {
    Video, // a film, an episode, a clip
    Audio, // music, an audio book
    Other, // subtitles, texts, pictures, archives, anything the player cannot show
};

// What a file holds, judged by the extension of its name: the one list of file types the
// player page plays. A file type the service learns to play gets its row here.
MediaKind MediaKindOfName(std::string_view name);

// True for names of videos and audio files (MediaKind other than Other).
bool IsPlayableMediaName(std::string_view name);

} // namespace tnsvc
