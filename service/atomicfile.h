// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "result.h"

#include <cstddef>
#include <optional>
#include <string>

namespace tnsvc {

// The whole content of a file of at most `maxBytes`; nothing when it is missing,
// unreadable or larger.
std::optional<std::string> ReadSmallFile(const std::string &path, std::size_t maxBytes);

// Writes `content` to a new file beside `path`, flushes it to the disk and only then gives
// it its name, so that `path` holds either nothing or the whole content, even when the
// service is killed or the disk fills up halfway.
//   CreateFileOnce: true when this call made the file, false when it was already there
//                   (made by someone else, maybe at the same moment).
//   ReplaceFile:    takes the place of what `path` held before.
Result<bool> CreateFileOnce(const std::string &path, const std::string &content);
Result<void> ReplaceFile(const std::string &path, const std::string &content);

} // namespace tnsvc
