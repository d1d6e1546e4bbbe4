// SPDX-License-Identifier: GPL-3.0-or-later
// Where tarnview's start-up time goes: runs the program's own start sequence
// (the calls tarnview's entry makes, in its order, on the real main window
// and browsers) and prints the time since launch at every step and at every
// load event of the two browsers, until the caption says the window is ready.
//
//   bench_startup_stages [--heartbeat]
//                               (environment as for tarnview; run it through
//                                bench_launch --line ready, see README.md)
//
// --heartbeat also reports every stretch of more than 15 ms in which the
// event loop did not come round (a 2 ms timer that did not fire), from the
// start of the event loop to ready.
//
// Lines: "<ms> <event>", then "ready <ms>". Times count from
// TARNVIEW_BENCH_T0 (CLOCK_REALTIME ns) when set, else from the process start.

#include "base/appcontext.h"
#include "base/commandline.h"
#include "base/logging.h"
#include "base/qttranslations.h"
#include "history/historystore.h"
#include "history/ui/historyui.h"
#include "net/updatecheck.h"
#include "playback/ui/seedhashloader.h"
#include "base/browser.h"
#include "shell/ui/mailfrm.h"
#include "shell/ui/webenginebrowsers.h"
#include "startup/handoff.h"
#include "startup/instancelock.h"
#include "startup/servicelauncher.h"
#include "startup/ui/tarnviewmain.h"

#include <QApplication>
#include <QFileInfo>
#include <QNetworkCookie>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <cstdio>
#include <ctime>
#include <future>
#include <memory>

static void initShellResources()
{
    Q_INIT_RESOURCE(tarnview);
}

namespace {

qint64 realtimeNs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

qint64 g_t0 = 0;

void mark(const char *what, const QString &detail = {})
{
    std::printf("%8.1f %s%s%s\n", double(realtimeNs() - g_t0) / 1e6, what, detail.isEmpty() ? "" : " ",
                detail.toUtf8().constData());
    std::fflush(stdout);
}

// A browser's page is a child of the browser, which carries the control's name.
void watchPage(QWebEnginePage *page)
{
    const QString name = page->parent() ? page->parent()->objectName() : QString();
    QObject::connect(page, &QWebEnginePage::loadStarted, page, [name] {
        mark("load started", name);
    });
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [name](bool ok) {
        mark(ok ? "load finished" : "load failed", name);
    });
    QObject::connect(page, &QWebEnginePage::loadingChanged, page, [name](const QWebEngineLoadingInfo &info) {
        static const char *const kStatus[] = {"started", "stopped", "succeeded", "failed"};
        mark("loading changed", name + u' ' + QLatin1String(kStatus[int(info.status()) & 3]));
    });
}

} // namespace

int main(int argc, char **argv)
{
    bool ok = false;
    g_t0 = qEnvironmentVariable("TARNVIEW_BENCH_T0").toLongLong(&ok);
    if (!ok)
        g_t0 = realtimeNs();
    mark("main");

    using namespace tarnview;
    PrepareBrowserEngine();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tarnview"));
    QApplication::setApplicationVersion(QString::fromUtf16(kAppVersion));
    ApplyLogSetting();
    InstallQtTranslations(app);
    initShellResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tarnview/tarnview.png")));
    mark("application object");

    const AppContext ctx = ContextFromEnvironment();
    const QString commandLine = CommandLineText(app.arguments());
    {
        SeedHashLibrary seedhash(ctx.executableFolder, nullptr);
        if (HandOffToRunningInstance(commandLine, seedhash)) {
            mark("handed off to a running copy");
            return 0;
        }
    }
    mark("no running copy");

    InstanceLock instanceLock;
    if (!instanceLock.tryAcquire()) {
        mark("another copy holds the lock: the main window would not open");
        return 1;
    }
    ServiceLauncher service;
    const bool bundledService = IsBundledServiceHost(ctx.serviceHost);
    if (bundledService)
        service.start(ctx.serviceHost, ctx.executableFolder);
    const auto checkForUpdate = [&ctx] { return CheckForUpdate(ctx.serviceBase, ctx.appVersion); };
    std::future<Result<UpdateOffer>> updateCheck =
        std::async(service.startedByUs() ? std::launch::deferred : std::launch::async, checkForUpdate);
    auto browsers = std::make_unique<WebEngineBrowsers>();
    mark("browsers created");
    if (bundledService)
        service.waitUntilListening();
    mark("service answers");

    if (updateCheck.get().valueOr({}).available()) {
        mark("an update is offered: the main window would not open");
        return 1;
    }
    mark("update check");

    MailFrmOptions options;
    options.browsers = [&browsers](QWidget *parent) { return browsers->handTo(parent); };
    auto window = std::make_unique<MailFrm>(ctx, std::move(options));
    mark("main window created");
    for (QWebEnginePage *page : window->findChildren<QWebEnginePage *>())
        watchPage(page);
    QWebEngineProfile *profile = window->findChild<QWebEngineProfile *>();
    if (profile) {
        QObject::connect(profile->cookieStore(), &QWebEngineCookieStore::cookieAdded, &app,
                         [](const QNetworkCookie &cookie) {
                             if (cookie.name() == "DOZUZE")
                                 mark("code cookie reported");
                         });
    }
    // Each tick of the start-up timer, as the window saw it (this runs right
    // after the window's own handler).
    int loadTicks = 0;
    auto *web = window->findChild<Browser *>(QStringLiteral("Web"));
    auto *tnweb = window->findChild<Browser *>(QStringLiteral("TNweb"));
    if (auto *load = window->findChild<QTimer *>(QStringLiteral("Load"))) {
        QObject::connect(load, &QTimer::timeout, &app, [&loadTicks, web, tnweb] {
            ++loadTicks;
            if (!web || !tnweb)
                return;
            mark("load tick",
                 QStringLiteral("Web %1, TNweb %2, code cookie %3")
                     .arg(web->busy() ? QStringLiteral("busy") : QStringLiteral("idle"),
                          tnweb->busy() ? QStringLiteral("busy") : QStringLiteral("idle"),
                          web->cookie().contains(u"DOZUZE") ? QStringLiteral("seen") : QStringLiteral("not seen")));
        });
    }
    QObject::connect(window.get(), &QWidget::windowTitleChanged, &app, [&](const QString &title) {
        if (title != u"Tarnview V2.3")
            return;
        mark("ready (caption)");
        std::printf("load timer ticks: %d\n", loadTicks);
        std::printf("ready %.1f\n", double(realtimeNs() - g_t0) / 1e6);
        std::fflush(stdout);
        QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
    });

    // Started just before the event loop, so that a stretch the loop's very
    // first turn takes (the window's first frame) counts too.
    QTimer *beat = nullptr;
    auto lastBeat = std::make_shared<qint64>(0);
    if (app.arguments().contains(QStringLiteral("--heartbeat"))) {
        beat = new QTimer(&app);
        beat->setTimerType(Qt::PreciseTimer);
        beat->setInterval(2);
        QObject::connect(beat, &QTimer::timeout, &app, [lastBeat] {
            const qint64 now = realtimeNs();
            if (now - *lastBeat > 15000000)
                mark("event loop blocked", QString::number(double(now - *lastBeat) / 1e6, 'f', 1) + QStringLiteral(" ms"));
            *lastBeat = now;
        });
    }

    window->show();
    mark("window shown");
    if (QFileInfo(ctx.dbPath).isFile()) {
        OpenDB(window.get(), window->history(), ctx.dbPath);
        window->SXList();
    } else {
        CreateDB(window.get(), window->history(), ctx.dbPath);
    }
    mark("history opened; event loop");
    if (beat) {
        *lastBeat = realtimeNs();
        beat->start();
    }
    return app.exec();
}
