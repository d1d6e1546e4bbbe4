// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tnsvc {

// A file built into the service (see cmake/staticfiles.cmake).
struct StaticFile {
    std::string_view name;          // as in the source tree: "player.js"
    std::string_view versionedName; // with its content hash: "player.0123456789ab.js"
    std::string_view bytes;
};

// Every built-in file (the table is generated at build time).
const std::vector<StaticFile> &StaticFiles();

// The file served under this versioned name, or null.
const StaticFile *FindStaticFile(std::string_view versionedName);
// The address of a built-in file: "/Nubix_V2/static/<versioned name>". Throws for a name
// that is not built in (a mistake in the service itself).
std::string StaticUrl(std::string_view name);
// The Content-Type for a file name by its extension.
std::string StaticContentType(std::string_view name);

} // namespace tnsvc
