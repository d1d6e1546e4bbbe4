// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tnsvc {

std::string AsciiLower(std::string_view s);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
bool EndsWithNoCase(std::string_view s, std::string_view suffix);

// %XX -> byte; with formEncoding also "+" -> space. A malformed escape is copied as is.
std::string PercentDecode(std::string_view s, bool formEncoding);
// Escapes every byte except ASCII letters, digits and "-._~".
std::string PercentEncodeComponent(std::string_view s);
// Escapes only what may not stand in a URL as sent on the wire (controls, space,
// non-ASCII bytes and a few delimiters); existing escapes are kept.
std::string EscapeForWire(std::string_view url);

std::string Base64UrlEncode(std::string_view bytes);
// Accepts the URL-safe and the standard alphabet, with or without padding.
std::optional<std::string> Base64Decode(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string SanitizeUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

// Text for HTML element content and attribute values.
std::string HtmlEscape(std::string_view s);
// Bytes from the system's CSPRNG, raw or as lower-case hex.
std::string RandomBytes(std::size_t bytes);
std::string RandomHex(std::size_t bytes);

} // namespace tnsvc
