// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry: the reader must never crash, hang or read outside the
// input, and a span it reports must be a whole dictionary inside the input.
#include "torrentreader.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    seedhash::InfoSpan span = seedhash::FindInfoSpan(data, size);
    if (span.ok()) {
        if (span.length < 2 || span.offset > size || span.length > size - span.offset)
            std::abort();
        if (data[span.offset] != 'd' || data[span.offset + span.length - 1] != 'e')
            std::abort();
        // The info dictionary is itself a complete document for the reader's
        // grammar, apart from needing an "info" key of its own.
        seedhash::InfoSpan inner = seedhash::FindInfoSpan(data + span.offset, span.length);
        if (inner.error != seedhash::ReadError::None && inner.error != seedhash::ReadError::NoInfo &&
            inner.error != seedhash::ReadError::InfoNotDictionary && inner.error != seedhash::ReadError::DuplicateInfo)
            std::abort();
    } else if (span.errorOffset > size) {
        std::abort();
    }
    return 0;
}
