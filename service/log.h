// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string_view>

namespace tnsvc {

// The parts of the service that write to the log; each line names its part.
enum class LogArea { Service, Http, Pages, Media, Torrents };

// The service's one way to standard error: "tarnview-service <level> [<area>]: <message>".
// Errors and warnings always go there; debug lines only when TARNVIEW_SERVICE_DEBUG is set
// to anything.
void LogError(LogArea area, std::string_view message);
void LogWarning(LogArea area, std::string_view message);
// What a person running the service wants to see (where it listens for the LAN, a pairing code).
void LogInfo(LogArea area, std::string_view message);
void LogDebug(LogArea area, std::string_view message);
bool DebugLogging();

} // namespace tnsvc
