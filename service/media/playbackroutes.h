// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "http/routetable.h"
#include "mediasessions.h"
#include "servicecontext.h"

namespace tnsvc {

// /Nubix_V2/playback: the player page asks how its file plays (probe, decision, sidecar
// subtitles, a converting session when needed); /Nubix_V2/playback/<session>/...: the
// session's playlists, segments, subtitle segments and status events.
void AddPlaybackRoutes(http::RouteTable &routes, ServiceContext &ctx, MediaSessions &sessions);

} // namespace tnsvc
