// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "http/routetable.h"
#include "servicecontext.h"

namespace tnsvc {

// The pages below /Nubix_V2: start page (with the player code cookie), conversion page,
// player page, update file and the built-in static files.
void AddPageRoutes(http::RouteTable &routes, ServiceContext &ctx);

} // namespace tnsvc
