// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup/tarnviewmain.h"

#include "history/historystore.h"
#include "history/historyui.h"
#include "net/updatecheck.h"
#include "net/updatefrm.h"
#include "playback/seedhashloader.h"
#include "shell/mailfrm.h"
#include "shell/messagebox.h"
#include "startup/appcontext.h"
#include "startup/handoff.h"
#include "startup/servicelauncher.h"

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

#include <exception>
#include <memory>
#include <unistd.h>

static void initShellResources()
{
    Q_INIT_RESOURCE(tarnview);
}

namespace tarnview {
int Main(int argc, char **argv)
{
    // Chromium's sandbox cannot run as root (CI); users keep it.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Both of the window's pages come from the one service: let them share a
    // renderer process instead of starting and holding a second one.
    QByteArray chromiumFlags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!chromiumFlags.contains("--process-per-site")) {
        chromiumFlags += chromiumFlags.isEmpty() ? "--process-per-site" : " --process-per-site";
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", chromiumFlags);
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tarnview"));
    QApplication::setApplicationVersion(QString::fromUtf16(kAppVersion));
    initShellResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tarnview/tarnview.png")));

    // 1. The service address.
    const AppContext ctx = ContextFromEnvironment();
    const QString commandLine = CommandLineText(app.arguments());

    // 2. A running copy takes the start over.
    {
        SeedHashLibrary seedhash(ctx.executableFolder, nullptr);
        if (HandOffToRunningInstance(commandLine, seedhash))
            return 0;
    }

    ServiceLauncher service;
    if (IsBundledServiceHost(ctx.serviceHost))
        service.ensureRunning(ctx.serviceHost, ctx.executableFolder);

    // 3, 4. An offered update replaces the whole start.
    const QString updateUrl = CheckForUpdate(nullptr, ctx.serviceBase, ctx.appVersion);
    if (!updateUrl.isEmpty()) {
        UpdateFrm updater(ctx);
        updater.show();
        updater.StartDown(updateUrl);
        return app.exec();
    }

    // 5, 6. The main window, in compact mode with the hash waiting when a
    // torrent was given.
    std::unique_ptr<MailFrm> window;
    try {
        window = std::make_unique<MailFrm>(ctx);
    } catch (const std::exception &error) {
        ShowMessage(nullptr, QString::fromLocal8Bit(error.what()), QStringLiteral(u"错误"), MsgCritical);
        return 1;
    }
    if (!commandLine.isEmpty()) {
        const QString path = CleanCommandLine(commandLine);
        if (IsTorrentPath(path)) {
            window->Timer1()->stop();
            window->JJmoshi_Click();
            window->readTorrentIntoInputBox(path);
            window->PlayerBTHASH()->start();
        }
    }
    window->show();

    // 7, 8. The history database.
    if (QFileInfo(ctx.dbPath).isFile()) {
        OpenDB(window.get(), window->history(), ctx.dbPath);
        window->SXList();
    } else {
        CreateDB(window.get(), window->history(), ctx.dbPath);
    }

    return app.exec();
}

} // namespace tarnview
