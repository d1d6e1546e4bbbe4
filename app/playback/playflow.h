// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/appcontext.h"
#include "playback/sourcehandover.h"
#include "playback/torrenthashreader.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>

class QTimer;

namespace tarnview {

class Browser;
class ListingFetcher;

// What the play flow needs of the window that shows it.
class PlayView {
public:
    virtual ~PlayView() = default;
    // The text of the input box `Text1`.
    virtual QString inputText() const = 0;
    // The reading half of ReadBTHash: the returned function gives the
    // info-hash of the torrent at a path or address (empty when it cannot be
    // read) and the torrent's bytes. It runs on a worker thread and touches nothing of the window,
    // which may be gone by the time it ends; `stop` turning true ends a
    // download it waits for. Empty when the hash reader cannot be used (the
    // user has been told).
    using HashReadFn = std::function<TorrentRead(const QString &path, const std::atomic<bool> &stop)>;
    virtual HashReadFn hashReader() = 0;
    // The writing half: the input box's whole text replaced by `hash`, as
    // one undoable edit, through the box's window handle.
    virtual void putHashInBox(const QString &hash) = 0;
    // The player code is known: `Command1`, `Text1` and `List1` are enabled.
    virtual void enableInput() = 0;
    // The player browser `Web` is shown. It stays hidden while the start page
    // loads, so that drawing its first frame (a costly step on software GL)
    // does not hold up reading the code; it is shown once the code is read,
    // when the code does not come (the page may say why), and when anything
    // is played before. Showing it again does nothing.
    virtual void showPlayer() = 0;
    virtual void setCaption(const QString &caption) = 0;
    virtual QString caption() const = 0;
    // A modal message box; returns when it is closed, with its answer.
    virtual int showMessage(const QString &text, const QString &title, int style) = 0;
    // The input-box hint timer `Timer1` on.
    virtual void startInputHint() = 0;
    // ReadIniKey on the settings file (a missing file is told to the user).
    virtual QString readIniKey(const QString &key) = 0;
    // Records a playback in the history and refreshes the list.
    virtual void SaveDB(const QString &name, const QString &url) = 0;
};

// From the input to the player page: the start-up read of the player code
// (`Load`), the play command, the hash playback (`PlayerBT` and the pending
// hash of a command-line torrent, `PlayerBTHASH`), the torrent inputs and the
// now-playing capture (`Timer2`). The timers only call the tick functions,
// which tests call directly.
class PlayFlow : public QObject {
    Q_OBJECT
public:
    PlayFlow(const AppContext &context, Browser &web, Browser &tnweb, ListingFetcher &listing, PlayView &view,
             QObject *parent = nullptr);

    // The load step's part: `Web` to the start page, `TNweb` to the
    // conversion page, both silent, and the `Load` poll on.
    void start();

    // The play command (click of `Command1`): classifies the input box text
    // and plays it.
    void playCommand();
    // Looks the torrent's files up and plays its first listed file, after the
    // notice when there are several; tells the user when the lookup fails.
    // Our own service is first handed what the program knows of the torrent
    // besides its hash (the torrent file or the magnet link it came from).
    // The window is not held meanwhile: for an info-hash the service looks up
    // itself, the player shows the service's lookup page at once. A call
    // while a lookup runs (a torrent read or an earlier PlayerBT waiting for
    // its answer or showing its notice) is ignored.
    void PlayerBT(const QString &hash);
    // A torrent file or address from the open dialog, a drop or a link: its
    // hash into the input box (off the UI thread), then PlayerBT with the
    // box's text. Ignored while a lookup runs. Without a usable hash reader
    // (the user has been told) nothing plays: the box still holds what it
    // held before, which is not this torrent.
    void playTorrent(const QString &path);
    // A torrent given at start: its hash into the input box, then played
    // once the program is ready (`PlayerBTHASH` on). Without a usable hash
    // reader only the input hint comes back on.
    void playTorrentWhenReady(const QString &path);
    // Runs the play command on the input box once the program is ready, as
    // if Play were pressed then (a link given at start).
    void playInputWhenReady();
    // Before every navigation of `Web`: a link to a .torrent is not followed
    // but played (the player is left on a blank page). False cancels. A
    // player page, also one the page opens itself, switches the capture on.
    bool beforeNavigate(const QUrl &address, bool mainFrame);
    // `Web` to a player page, and the capture on.
    void navigatePlayer(const QString &address);
    // The ticks of the three timers.
    void loadTick();
    void playerBtHashTick();
    void captureTick();

    // The player code, empty until the start page handed it over.
    const QString &pidCode() const { return m_pidCode; }
    bool lookupRunning() const { return m_lookupRunning; }

    QTimer *Load() const { return m_load; }
    QTimer *PlayerBTHASH() const { return m_playerBtHash; }
    QTimer *Timer2() const { return m_timer2; }

private:
    QString playerUrlPrefix() const;
    void showReadyCaption();
    bool showsLookupProgress(const QString &hashUpper) const;
    void lookUp(const QString &hash, const TorrentSources &sources);
    void showListing(const QString &hashUpper, const QString &listing);
    // Puts the torrent's hash into the input box, then runs `then` with the
    // torrent's bytes; false, and nothing run, when the hash reader cannot be
    // used.
    bool readTorrent(const QString &path, std::function<void(TorrentSources)> then);

    AppContext m_ctx;
    Browser &m_web;
    Browser &m_tnweb;
    ListingFetcher &m_listing;
    PlayView &m_view;

    QTimer *m_load = nullptr;
    QTimer *m_playerBtHash = nullptr;
    QTimer *m_timer2 = nullptr;

    QString m_pidCode;
    qint64 m_lastStartPageReload = -1;
    bool m_lookupRunning = false;
    bool m_pendingIsInput = false; // the pending play is the play command, not PlayerBT
    // The pending torrent's bytes, for the hash they were read with.
    QString m_pendingHash;
    TorrentSources m_pendingSources;
    // The player page the capture waits to see shown before it reads the title.
    QUrl m_captureAddress;
};

} // namespace tarnview
