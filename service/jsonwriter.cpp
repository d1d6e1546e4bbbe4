// SPDX-License-Identifier: GPL-3.0-or-later
#include "jsonwriter.h"

#include "textutil.h"

#include <charconv>
#include <cmath>

namespace tnsvc {

namespace {

// Builds JSON text by appending to one string in call order, so nothing written can be taken back.
// Keys and values first pass through BeforeValue, which places the comma according to the
// innermost open level; Open and Close push and pop those levels. Callers must balance the
// brackets and write a key before each object member, because nothing here checks it.
void AppendUnicodeEscape(std::string &out, unsigned code)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    // Four digits, highest first: 0x2028 gives 2, 0, 2, 8.
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(code >> shift) & 0xF];
}

} // namespace

void JsonWriter::BeforeValue()
{
    // The key already wrote this member's comma, so its value adds none. Clearing the flag lets
    // the next key get its comma again.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (levels_.empty())
        return;
    Level &level = levels_.back();
    if (!level.first)
        out_ += level.layout == Layout::Spaced ? ", " : ",";
    level.first = false;
}

JsonWriter &JsonWriter::Open(char bracket, Layout layout)
{
    // Must run before the push: the comma belongs to the enclosing level, not to the new one.
    BeforeValue();
    out_ += bracket;
    levels_.push_back({layout});
    return *this;
}

JsonWriter &JsonWriter::Close(char bracket)
{
    // Needs a level still open, since pop_back on an empty vector is undefined.
    levels_.pop_back();
    out_ += bracket;
    return *this;
}

JsonWriter &JsonWriter::BeginObject(Layout layout) { return Open('{', layout); }
JsonWriter &JsonWriter::EndObject() { return Close('}'); }
JsonWriter &JsonWriter::BeginArray(Layout layout) { return Open('[', layout); }
JsonWriter &JsonWriter::EndArray() { return Close(']'); }

JsonWriter &JsonWriter::Key(std::string_view key)
{
    BeforeValue();
    Quoted(key);
    out_ += !levels_.empty() && levels_.back().layout == Layout::Spaced ? ": " : ":";
    afterKey_ = true;
    return *this;
}

JsonWriter &JsonWriter::String(std::string_view value)
{
    BeforeValue();
    Quoted(value);
    return *this;
}

JsonWriter &JsonWriter::Number(std::int64_t value)
{
    BeforeValue();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter &JsonWriter::Number(double value)
{
    BeforeValue();
    if (!std::isfinite(value)) {
        out_ += "null";
        return *this;
    }
    // The shortest text that reads back as the same double has at most 24 characters, so it fits.
    // to_chars ignores the locale, so the decimal point stays a dot.
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out_.append(buffer, ec == std::errc() ? end : buffer);
    return *this;
}

JsonWriter &JsonWriter::Bool(bool value)
{
    BeforeValue();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter &JsonWriter::Null()
{
    BeforeValue();
    out_ += "null";
    return *this;
}

void JsonWriter::Quoted(std::string_view text)
{
    const std::string utf8 = SanitizeUtf8(text);
    const bool html = escaping_ == Escaping::ForHtml;
    out_ += '"';
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        switch (b) {
        case '"': out_ += "\\\""; continue;
        case '\\': out_ += "\\\\"; continue;
        case '\n': out_ += "\\n"; continue;
        case '\r': out_ += "\\r"; continue;
        case '\t': out_ += "\\t"; continue;
        case '\b': out_ += "\\b"; continue;
        case '\f': out_ += "\\f"; continue;
        default: break;
        }
        // Bytes from 0x80 up fail these tests, so multi-byte characters are copied whole.
        if (b < 0x20 || b == 0x7F || (html && (b == '<' || b == '>' || b == '&' || b == '\''))) {
            AppendUnicodeEscape(out_, b);
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8/A9) end a line in a script.
        if (html && b == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80
            && (static_cast<unsigned char>(utf8[i + 2]) & 0xFE) == 0xA8) {
            // The mask let both A8 and A9 through; A9 gives 0x2000 + 0xA9 - 0x80 = 0x2029.
            AppendUnicodeEscape(out_, 0x2000u + static_cast<unsigned char>(utf8[i + 2]) - 0x80u);
            i += 2;
            continue;
        }
        out_ += static_cast<char>(b);
    }
    out_ += '"';
}

} // namespace tnsvc
