// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tnsvc {

// Writes one JSON text. Strings are taken as UTF-8 (invalid sequences become U+FFFD);
// quotes, backslashes and control characters are escaped, everything else is kept as
// UTF-8 (characters outside the BMP included).
//
//   JsonWriter w;
//   w.BeginObject().Key("status").String("ok").Key("files").BeginArray().EndArray().EndObject();
class JsonWriter {
public:
    enum class Layout {
        Compact, // {"a":1,"b":2}
        Spaced,  // {"a": 1, "b": 2}
    };
    enum class Escaping {
        Plain,
        // Also escapes "<", ">", "&", "'", U+2028 and U+2029, so the text can stand inside
        // an HTML <script> element or attribute.
        ForHtml,
    };

    explicit JsonWriter(Escaping escaping = Escaping::Plain) : escaping_(escaping) {}

    JsonWriter &BeginObject(Layout layout = Layout::Compact);
    JsonWriter &EndObject();
    JsonWriter &BeginArray(Layout layout = Layout::Compact);
    JsonWriter &EndArray();
    JsonWriter &Key(std::string_view key);
    JsonWriter &String(std::string_view value);
    JsonWriter &Number(std::int64_t value);
    JsonWriter &Number(double value); // NaN and infinities are written as null
    JsonWriter &Bool(bool value);
    JsonWriter &Null();

    const std::string &Text() const { return out_; }

private:
    struct Level {
        Layout layout;
        bool first = true;
    };
    void BeforeValue();
    JsonWriter &Open(char bracket, Layout layout);
    JsonWriter &Close(char bracket);
    void Quoted(std::string_view text);

    Escaping escaping_;
    std::string out_;
    std::vector<Level> levels_;
    bool afterKey_ = false;
};

} // namespace tnsvc
