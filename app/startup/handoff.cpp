// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup/handoff.h"

#include "base/commandline.h"
#include "base/windowrecord.h"
#include "playback/torrenthashreader.h"
#include "shell/controlclasses.h"
#include "tnwin.h"

#include <atomic>

namespace tarnview {

namespace {

// Replaces the whole text of another copy's input box, as typing over a
// selection would; true when both messages were handled there.
bool replaceText(tnw_handle box, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return tnw_send(box, TNW_SETSEL, 0, -1, nullptr, 0) == TNW_OK
        && tnw_send(box, TNW_REPLACESEL, 1, 0, utf8.constData(), 0) == TNW_OK;
}

} // namespace

bool HandOffToRunningInstance(const QString &commandLine, TorrentHashReader &seedhash,
                              const std::function<void(const QByteArray &torrentFile)> &handOverTorrent)
{
    const tnw_handle window = ReadFrmHwnd();
    if (window == 0)
        return false;
    const tnw_handle playButton = tnw_find_child(window, kCommandButtonClass);
    if (playButton == 0)
        return false;
    const tnw_handle pictureBox = tnw_find_child(window, kPictureBoxClass);
    if (pictureBox == 0)
        return false;
    const tnw_handle inputBox = tnw_find_child(pictureBox, kTextBoxClass);
    if (inputBox == 0)
        return false;

    const QString path = TorrentOfCommandLine(commandLine);
    if (!path.isEmpty()) {
        // The hash is sent (handled by the other copy when this returns);
        // the click is only queued and runs there after we have ended.
        // Without the hash reader the box keeps what it had, and pressing
        // Play would play that instead, so then there is no click.
        if (handOverTorrent && seedhash.load()) {
            const std::atomic<bool> never{false};
            if (const TorrentRead torrent = seedhash.readTorrent(path, never); !torrent.bytes.isEmpty())
                handOverTorrent(torrent.bytes);
        }
        if (seedhash.readBTHash(inputBox, path))
            tnw_post(playButton, TNW_CLICK, 0, 0, nullptr);
    } else if (const QString magnet = MagnetOfCommandLine(commandLine); !magnet.isEmpty()) {
        // A magnet link goes into the box as the user would paste it, and
        // the other copy's play command takes it from there.
        if (replaceText(inputBox, magnet))
            tnw_post(playButton, TNW_CLICK, 0, 0, nullptr);
    }
    tnw_show(window, TNW_SW_SHOW);
    return true;
}

} // namespace tarnview
