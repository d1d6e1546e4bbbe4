// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediatypes.h"

#include "textutil.h"

namespace tnsvc {

// Walks the table from the top and returns the kind of the first row whose extension ends the
// name, in upper or lower case: "Film.MKV" gives Video. Just the end of the name counts, so
// "film.mp4.txt" gives Other.
MediaKind MediaKindOfName(std::string_view name)
{
    struct Row {
        std::string_view extension;
        MediaKind kind;
    };
    // ".ogg" is nearly always audio; Ogg video is written ".ogv".
    static constexpr Row kRows[] = {
        {".mp4", MediaKind::Video},  {".m4v", MediaKind::Video},  {".webm", MediaKind::Video},
        {".mkv", MediaKind::Video},  {".mov", MediaKind::Video},  {".ogv", MediaKind::Video},
        {".ogg", MediaKind::Audio},  {".mp3", MediaKind::Audio},  {".m4a", MediaKind::Audio},
        {".aac", MediaKind::Audio},  {".flac", MediaKind::Audio}, {".wav", MediaKind::Audio},
        {".opus", MediaKind::Audio}, {".oga", MediaKind::Audio},
        // converted by the service before they play
        {".avi", MediaKind::Video},  {".ts", MediaKind::Video},   {".m2ts", MediaKind::Video},
        {".mts", MediaKind::Video},  {".flv", MediaKind::Video},  {".rm", MediaKind::Video},
        {".rmvb", MediaKind::Video}, {".wmv", MediaKind::Video},  {".asf", MediaKind::Video},
        {".mpg", MediaKind::Video},  {".mpeg", MediaKind::Video}, {".vob", MediaKind::Video},
        {".3gp", MediaKind::Video},
    };
    // The order of the rows does not matter: each extension starts with its own single dot, so
    // "a.m2ts" matches ".m2ts" but not ".ts".
    for (const Row &row : kRows) {
        if (EndsWithNoCase(name, row.extension))
            return row.kind;
    }
    return MediaKind::Other;
}

// Follows the table above, so a new row there makes its names playable here too.
bool IsPlayableMediaName(std::string_view name) { return MediaKindOfName(name) != MediaKind::Other; }

} // namespace tnsvc
