// SPDX-License-Identifier: GPL-3.0-or-later
#include "staticfiles.h"

#include "config.h"
#include "textutil.h"

#include <stdexcept>

namespace tnsvc {

// Looks up built-in files by walking the generated table, by versioned name when serving and by
// plain name when building an address, and tells content types from extensions. The pointer
// returned refers into that table.
const StaticFile *FindStaticFile(std::string_view versionedName)
{
    for (const StaticFile &file : StaticFiles()) {
        if (file.versionedName == versionedName)
            return &file;
    }
    return nullptr;
}

// The content hash in the address changes with the file, so a new build gets a new address.
std::string StaticUrl(std::string_view name)
{
    for (const StaticFile &file : StaticFiles()) {
        if (file.name == name)
            return std::string(kBasePath) + "/static/" + std::string(file.versionedName);
    }
    throw std::logic_error("no built-in file " + std::string(name));
}

std::string StaticContentType(std::string_view name)
{
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Type kTypes[] = {
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},       {".json", "application/json; charset=utf-8"},
        {".svg", "image/svg+xml"},                 {".png", "image/png"},
        {".wasm", "application/wasm"},             {".map", "application/json; charset=utf-8"},
    };
    // Only the ending counts, so versioned names work as well: "player.0123456789ab.js" is
    // JavaScript. The order is free, since "a.mjs" does not end in ".js".
    for (const Type &t : kTypes) {
        if (EndsWithNoCase(name, t.extension))
            return std::string(t.type);
    }
    return "application/octet-stream";
}

} // namespace tnsvc
