// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tnwin.h"

#include <QPointer>
#include <QString>
#include <QWidget>

namespace tarnview {

// The torrent hash reader, libseedhash.so in the program's helper folder
// (AppContext::executableFolder). It is loaded on first use and stays loaded for the rest of the run. When it is
// missing or broken the user is told once and every call does nothing.
class SeedHashLibrary {
public:
    // File name of the library inside the helper folder.
    static constexpr char kFileName[] = "libseedhash.so";

    explicit SeedHashLibrary(QString helperFolder, QWidget *messageParent);
    SeedHashLibrary(const SeedHashLibrary &) = delete;
    SeedHashLibrary &operator=(const SeedHashLibrary &) = delete;

    // Writes the info-hash of the torrent at `path` (a path, file:// or
    // http(s):// address; handed over in UTF-8) into the text box `box`, or
    // empties the box when the torrent cannot be read. Synchronous. Returns
    // false when the library could not be used (the box is then untouched).
    bool readBTHash(tnw_handle box, const QString &path);

private:
    using ReadBTHashFn = int32_t (*)(int32_t, const char *);
    bool load();

    QString m_helperFolder;
    QPointer<QWidget> m_messageParent;
    bool m_tried = false;
    ReadBTHashFn m_readBTHash = nullptr;
};

} // namespace tarnview
