// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <functional>

namespace tarnview {

// The options file `Setting.ini` in the program folder: UTF-8 text, CR LF line
// ends, lines of the form key=value. Each call opens, reads and closes the
// file; nothing is cached.

// Value of `key` in lower case, found anywhere in the file (case-insensitive,
// not bound to the start of a line), up to the end of its line. Empty when the
// key is absent or the file cannot be read. When the file does not exist,
// `onMissing` is called (the window shows SettingsMissingMessage through it)
// and the result is empty; the file is not created.
QString ReadIniKey(const QString &iniPath, const QString &key,
                   const std::function<void()> &onMissing = {});

// Sets `key` to `value`. Every line that begins with the key (compared without
// regard to case, on as many characters as the key has) is replaced by
// "Key In Proper Case=value"; without such a line one is appended. Empty lines
// are dropped, every line ends with CR LF and one more CR LF ends the file. A
// missing file is created with a "[Setting]" first line.
// The file is replaced atomically. Returns false, leaving the old file as it
// was, when it could not be read or written, or when the key is empty or key
// or value hold a line break. Never throws.
bool WriteIniKey(const QString &iniPath, const QString &key, const QString &value);

// The text between the first occurrence of `start` in `src` and the next
// occurrence of `end` after it (exact comparison). Empty when `start` does not
// occur; the whole rest of `src` after `start` when `end` does not follow it.
QString TextBetween(const QString &src, const QString &start, const QString &end);

// "请检查" + programFolder + "\Setting.ini配置文件是否存在": the message shown when
// the options file is missing. The folder is used as given.
QString SettingsMissingMessage(const QString &programFolder);

} // namespace tarnview
