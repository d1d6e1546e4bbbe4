// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string_view>

namespace tnsvc {

// How to answer a request with an optional Range header for a body of known size.
struct RangeAnswer {
    enum class Kind {
        Whole,         // 200, the whole body
        Partial,       // 206, bytes first..last
        Unsatisfiable, // 416 with "Content-Range: bytes */size"
    };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0; // inclusive
};

// `header` is the Range header's value (empty when there is none). A header that is not
// a single byte range is ignored, as HTTP allows, and the whole body is sent.
RangeAnswer AnswerRange(std::string_view header, std::uint64_t size);

} // namespace tnsvc
