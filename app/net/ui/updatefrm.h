// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QTimer;

namespace tarnview {

struct AppContext;
class Cls_DownLoad;

// How the update window ends the program by default: the standard streams
// are flushed and the process ends at once; nothing else runs.
void EndProcessNow();

// The small "软件升级" window: downloads the updater into the program folder
// as "update.exe" (and its detached signature "update.exe.sig" from the same
// address + ".sig"), shows status and progress, checks the signature against
// the configured public key, starts the updater and ends the program.
// Files of an earlier attempt are removed before the download, so that a
// failed download can never start an old updater. A failed check is shown in
// the window's caption and Label1 and in an error box; the program then ends,
// unless the window is told to carry on (see setCarryOnAfterFailure).
//
// Use: create it, show() it (not modal), then StartDown(url). Closing the
// window, by the user or after the updater was started, ends the whole
// program at once: no other window's close handling runs.
class UpdateFrm : public QWidget
{
    Q_OBJECT
public:
    explicit UpdateFrm(const AppContext &ctx, QWidget *parent = nullptr);
    UpdateFrm(const QString &programFolder, const QString &updateKeyPath, QWidget *parent = nullptr);
    ~UpdateFrm() override;

    // Keeps the address and starts the `load` timer; returns at once.
    void StartDown(const QString &url);

    // What "end the program" does; by default the process ends at once
    // (standard streams flushed, nothing else runs). Tests record it instead.
    using EndProgram = std::function<void()>;
    void setEndProgram(EndProgram endProgram);

    // When the updater cannot be fetched (no connection at all), verified or
    // started, the user is told why in an error box; then, with `carryOn`,
    // the window hides and emits failed() instead of ending the program, so
    // that the caller can go on (at start: with the main window).
    void setCarryOnAfterFailure(bool carryOn);

    QString updaterPath() const;
    QString signaturePath() const;

Q_SIGNALS:
    // The update did not happen and the window is hidden (carry-on only).
    void failed();

public Q_SLOTS:
    // Handlers of the downloader's two events; public so that a recorded
    // sequence can be replayed.
    void Cdf_entDLFileDowning(const QString &sRemoteURL, qint32 lDownLoaded, qint32 lFilesize, qint32 lSpeed);
    void Cdf_entDLFileStatus(qint32 TmpState);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void load_Timer();
    void OpenUptate_Timer();
    void setLabelText(const QString &text);
    void giveUp(const QString &why);
    void unload();

    QString m_programFolder;
    QString m_updateKeyPath;
    QString m_url;
    EndProgram m_endProgram;

    QLabel *Label1 = nullptr;
    QProgressBar *Bar1 = nullptr;
    QTimer *load = nullptr;
    QTimer *OpenUptate = nullptr;
    Cls_DownLoad *Cdf = nullptr;

    bool m_loaded = false;       // first show done (skin, centring)
    bool m_downloading = false;  // inside the `load` handler
    bool m_fetchingSignature = false;
    bool m_unloaded = false;
    bool m_carryOn = false;
};

// Tells the user that the update check failed ("版本更新检测失败"), in an
// error box owned by `parent` (may be null: at start no window exists).
void ReportFailedUpdateCheck(QWidget *parent);

// The caption shown for a downloader status code.
QString UpdateStatusCaption(qint32 status);

// The progress text after "更新进度：": the percentage with one decimal, or
// empty when no size was announced.
QString UpdatePercentText(qint32 downloaded, qint32 filesize);

} // namespace tarnview
