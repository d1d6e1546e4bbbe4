// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "playback/torrenthashreader.h"

#include <QPointer>
#include <QWidget>

namespace tarnview {

// The torrent hash reader of a window: when the library cannot be used, the
// user is told once in an error box owned by `messageParent` (may be null).
class SeedHashLibrary : public TorrentHashReader {
public:
    SeedHashLibrary(QString helperFolder, QWidget *messageParent);

private:
    QPointer<QWidget> m_messageParent;
};

} // namespace tarnview
