// SPDX-License-Identifier: GPL-3.0-or-later
#include "log.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

namespace tnsvc {

namespace {

// Writes the service's log lines to standard error. Errors, warnings and debug lines all go
// through Write, which holds one mutex for the whole line so that threads cannot mix their output.
std::string_view AreaName(LogArea area)
{
    switch (area) {
    case LogArea::Service: return "service";
    case LogArea::Http: return "http";
    case LogArea::Pages: return "pages";
    case LogArea::Media: return "media";
    case LogArea::Torrents: return "torrents";
    }
    return "service";
}

void Write(std::string_view level, LogArea area, std::string_view message)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cerr << "tarnview-service " << level << " [" << AreaName(area) << "]: " << message << std::endl;
}

} // namespace

bool DebugLogging()
{
    // The environment is read once, on the first call, so later changes have no effect. A value of
    // "0" also turns debug lines on; an empty one does not.
    static const bool on = [] {
        const char *value = std::getenv("TARNVIEW_SERVICE_DEBUG");
        return value != nullptr && *value != '\0';
    }();
    return on;
}

void LogError(LogArea area, std::string_view message) { Write("error", area, message); }

void LogWarning(LogArea area, std::string_view message) { Write("warning", area, message); }

void LogDebug(LogArea area, std::string_view message)
{
    if (DebugLogging())
        Write("debug", area, message);
}

} // namespace tnsvc
