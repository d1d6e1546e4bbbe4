// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The demuxers the probe and the converter may use for a source: plain containers and
// elementary streams that read their one input and nothing else. Playlists, manifests,
// concatenation lists, session descriptions, image sequences and the like open further
// addresses named inside the file, so a link's content could make this service fetch
// anything; they are never allowed.
namespace tnsvc {

inline constexpr char kPlainContainerFormats[] =
    "mov,matroska,avi,asf,flv,live_flv,mpegts,mpeg,mpegvideo,ogg,rm,nut,mxf,dv,wtv,ivf,obu,"
    "h264,hevc,m4v,vc1,av1,mp3,aac,ac3,eac3,dts,dtshd,truehd,mlp,flac,wav,w64,aiff,caf,ape,wv,tta,tak,"
    "mpc,mpc8,amr,oma,au,loas";

// The subtitle files read beside a video.
inline constexpr char kSubtitleFormats[] = "srt,ass,webvtt";

// Formats whose files list other addresses to read. A source that turns out to be one is a
// playlist, not a video, and is refused as such.
inline constexpr const char *kPlaylistFormats[] = {"hls", "dash", "webm_dash_manifest", "concat", "ffconcat",
                                                   "sdp", "rtsp", "rtp", "imf", "mpjpeg"};

} // namespace tnsvc
