// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/message.h"

#include "textutil.h"

#include <algorithm>

namespace tnsvc::http {

namespace {
// Looks up and replaces header fields in one list that keeps their order and may hold a name more
// than once.
bool SameName(std::string_view a, std::string_view b) { return a.size() == b.size() && AsciiLower(a) == AsciiLower(b); }
} // namespace

void Headers::Set(std::string name, std::string value)
{
    // Old fields go first, so the new one lands at the end: setting A over A, B, a leaves B, A.
    std::erase_if(fields_, [&](const auto &f) { return SameName(f.first, name); });
    fields_.emplace_back(std::move(name), std::move(value));
}

std::string Headers::Get(std::string_view name) const
{
    for (const auto &[n, v] : fields_) {
        if (SameName(n, name))
            return v;
    }
    // A field with an empty value gives the same result; Has() tells the two apart.
    return {};
}

std::vector<std::string> Headers::GetAll(std::string_view name) const
{
    std::vector<std::string> out;
    for (const auto &[n, v] : fields_) {
        if (SameName(n, name))
            out.push_back(v);
    }
    return out;
}

bool Headers::Has(std::string_view name) const
{
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto &f) { return SameName(f.first, name); });
}

} // namespace tnsvc::http
