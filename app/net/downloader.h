// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace tarnview {

// Downloads one URL (http, https or ftp) into one local file on the calling
// thread, 512 bytes at a time, and tells its listeners what it is doing.
//
// Status codes passed by entDLFileStatus, in the order they can occur:
//   1  start, before the session is made
//   2  session made, before the URL is requested
//   3  the URL answered (HTTP headers received / FTP transfer started)
//   4  before the local file is opened and the transfer loop starts
//   5  the loop ended because a stop was requested
//   9  the loop ended because the data ended, a read failed, or the local
//      file could not be created or written
//   6  the attempt is over and every handle is closed (after 5, 9 or 8)
//   7  the session could not be made; the attempt ends, no 6 follows
//   8  the URL could not be opened; 6 follows, no local file is touched
//
// Both signals are emitted inline, so connected handlers run inside DLFile
// before it goes on. Between chunks, and every few milliseconds while it
// waits for the network, DLFile lets the application process its pending
// events; a handler may call DLFileStop (or destroy this object) then. Do not start a second
// DLFile on the same object while one runs.
class Cls_DownLoad : public QObject
{
    Q_OBJECT
public:
    explicit Cls_DownLoad(QObject *parent = nullptr);
    ~Cls_DownLoad() override;

    // Downloads sRemoteURL into sLocalFilePath (an existing file is emptied
    // first). lTimeOut is accepted for compatibility and not used: no time
    // limit is set. Returns the number of bytes written, 0 when the session
    // or the URL could not be opened.
    qint32 DLFile(const QString &sRemoteURL, const QString &sLocalFilePath, qint32 lTimeOut);

    // Asks the running (or, when none runs, the next) transfer to stop after
    // the chunk it is on. Always returns false.
    bool DLFileStop();

    // The time of day in seconds used for the speed figure. Tests replace it
    // to get reproducible speeds; an empty function restores the real clock.
    using Clock = std::function<double()>;
    void setClock(Clock secondsOfDay);

Q_SIGNALS:
    // After every chunk has been written: bytes written so far, the size the
    // server announced (0 when it announced none), bytes per second.
    void entDLFileDowning(QString sRemoteURL, qint32 lDownLoaded, qint32 lFilesize, qint32 lSpeed);
    void entDLFileStatus(qint32 TmpState);

private:
    double now() const;

    bool m_stopRequested = false;
    Clock m_clock;
};

} // namespace tarnview
