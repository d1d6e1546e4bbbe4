// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "http/routetable.h"
#include "servicecontext.h"

namespace tnsvc {

// /Nubix_V2/media: http, https and ftp sources passed through with byte ranges.
void AddMediaRoutes(http::RouteTable &routes, ServiceContext &ctx);

} // namespace tnsvc
