// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup/ui/tarnviewmain.h"

#include "base/appcontext.h"
#include "base/commandline.h"
#include "base/logging.h"
#include "base/qttranslations.h"
#include "history/historystore.h"
#include "history/ui/historyui.h"
#include "net/household.h"
#include "net/httpget.h"
#include "net/refusedupdate.h"
#include "net/updatecheck.h"
#include "net/ui/updatefrm.h"
#include "playback/sourcehandover.h"
#include "playback/ui/seedhashloader.h"
#include "shell/ui/mailfrm.h"
#include "shell/ui/messagebox.h"
#include "shell/ui/webenginebrowsers.h"
#include "startup/handoff.h"
#include "startup/instancelock.h"
#include "startup/servicelauncher.h"

#include <QApplication>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <unistd.h>

static void initShellResources()
{
    Q_INIT_RESOURCE(tarnview);
}

namespace tarnview {

namespace {

// --pair HOST:PORT CODE [NAME]: pairs with a household service, so that later starts play from
// it; --unpair forgets it; --find-household lists those announced on the LAN. Like --help, before any window or hand-off.
int householdCommand(InfoOption option, const QStringList &args, const QString &programName)
{
    if (option == InfoOption::FindHousehold) {
        const QList<FoundHousehold> found = FindHouseholds();
        if (found.isEmpty()) {
            std::fputs(QStringLiteral(u"局域网中没有找到家庭服务。\n").toLocal8Bit().constData(), stdout);
            return 1;
        }
        for (const FoundHousehold &h : found)
            std::fputs((h.host + u'\t' + h.name + u'\t' + QString::fromLatin1(h.fingerprint) + u'\n').toLocal8Bit().constData(),
                       stdout);
        return 0;
    }
    if (option == InfoOption::Unpair) {
        QFile::remove(HouseholdFilePath());
        std::fputs(QStringLiteral(u"已不再使用家庭服务。\n").toLocal8Bit().constData(), stdout);
        return 0;
    }
    const qsizetype at = args.indexOf(QStringLiteral("--pair"));
    const QStringList rest = args.mid(at + 1);
    const QString host = rest.value(0);
    const QString code = rest.value(1);
    if (!host.contains(u':') || code.isEmpty()) {
        std::fputs((programName + QStringLiteral(u": --pair 需要 主机:端口 和配对码 (needs HOST:PORT and the code)\n\n")
                    + HelpText(programName))
                       .toLocal8Bit()
                       .constData(),
                   stderr);
        return 2;
    }
    char hostName[256] = {};
    ::gethostname(hostName, sizeof hostName - 1);
    const QString name = rest.value(2, QString::fromLocal8Bit(hostName));
    const Result<HouseholdLink> paired = PairWithHousehold(host, code, name);
    if (!paired) {
        std::fputs((paired.reason() + u'\n').toLocal8Bit().constData(), stderr);
        return 1;
    }
    std::fputs(QStringLiteral(u"已与家庭服务 %1 配对，以后启动时从它播放。\n").arg(host).toLocal8Bit().constData(), stdout);
    return 0;
}

// The household service the program is paired with, when one is and TARNVIEW_SERVICE names no other:
// it is used when it answers; else the program plays from its bundled service and the text says
// why (shown once the window is up).
QString chooseHousehold(AppContext &ctx)
{
    // TARNVIEW_SERVICE names the service to use: the paired household's, or another that is
    // then used as it is.
    const std::optional<HouseholdLink> link = LoadHouseholdLink();
    if (!link || (qEnvironmentVariableIsSet("TARNVIEW_SERVICE") && qEnvironmentVariable("TARNVIEW_SERVICE") != link->host))
        return {};
    SetActiveHousehold(link);
    const QString base = QStringLiteral("https://") + link->host + QStringLiteral("/Nubix_V2");
    const Result<QString> answer = HttpGet(base + QStringLiteral("/update.txt"));
    if (answer && !answer->startsWith(QStringLiteral("this service serves paired devices only"))) {
        ctx.serviceHost = link->host;
        ctx.listingHost = qEnvironmentVariable("TARNVIEW_LISTING", link->host);
        ctx.serviceBase = base;
        qCInfo(lcStartup) << "playing from the household service" << link->host;
        return {};
    }
    SetActiveHousehold(std::nullopt);
    const QString why = answer ? QStringLiteral(u"它不再认得本机（配对已被取消）") : answer.reason();
    qCWarning(lcStartup) << "the household service" << link->host << "cannot be used:" << why;
    return QStringLiteral(u"无法使用家庭服务 %1：%2。\n现在改用本机自带的服务播放。").arg(link->host, why);
}

// --help and --version: printed before anything else, so they need no
// display, start nothing and never reach a running copy. An unknown option
// is refused the same way, with the usage on standard error and exit code 2.
std::optional<int> printedInfo(int argc, char **argv)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    const InfoOption option = InfoOptionOf(args);
    if (option == InfoOption::None)
        return std::nullopt;
    const QString programName = args.isEmpty() ? QStringLiteral("tarnview") : QFileInfo(args.first()).fileName();
    if (option == InfoOption::Pair || option == InfoOption::Unpair || option == InfoOption::FindHousehold)
        return householdCommand(option, args, programName);
    if (option == InfoOption::Unknown) {
        const QString unknown = *std::find_if(args.cbegin() + 1, args.cend(), [](const QString &arg) {
            return arg.size() > 1 && arg.startsWith(u'-');
        });
        const QString text = programName + QStringLiteral(u": 未知选项 (unknown option) ") + unknown + QStringLiteral("\n\n")
            + HelpText(programName);
        std::fputs(text.toLocal8Bit().constData(), stderr);
        return 2;
    }
    const QString text = option == InfoOption::Help ? HelpText(programName) : VersionText();
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
    return 0;
}

enum class RunningCopy { TookOver, Ended, Unreachable };

// Another copy holds the single-copy lock, but the hand-off failed: it may be
// starting and not have recorded its window yet. Tries the hand-off again
// for a while; gives up early when that copy ends (the lock is then ours).
// What a start that hands its torrent to the running copy tells the service
// first (our own service only), so that the copy's listing request finds it.
std::function<void(const QByteArray &)> TorrentHandOver(const AppContext &ctx)
{
    return [ctx](const QByteArray &torrentFile) {
        if (const std::optional<SourceRequest> request = SourceRequestFor(ctx, TorrentSources{torrentFile, {}}))
            HandOverSources(*request);
    };
}

RunningCopy WaitForRunningCopy(const AppContext &ctx, const QString &commandLine, TorrentHashReader &seedhash,
                               InstanceLock &lock)
{
    constexpr int kWaitMs = 3000;
    constexpr int kStepMs = 100;
    for (int waited = 0; waited < kWaitMs; waited += kStepMs) {
        QThread::msleep(kStepMs);
        if (HandOffToRunningInstance(commandLine, seedhash, TorrentHandOver(ctx)))
            return RunningCopy::TookOver;
        if (lock.tryAcquire())
            return RunningCopy::Ended;
    }
    return RunningCopy::Unreachable;
}

// Steps 5 to 8, once no update is to be installed: this copy settles with a
// running one (see WaitForRunningCopy) unless it holds the single-copy lock,
// starts its browser engine if it has none yet, and opens the main window
// (in compact mode with the torrent or link waiting when one was given) and
// the history database. The exit code when this copy is to end; nothing
// when the window is open (kept in `window`).
std::optional<int> startNormally(const AppContext &ctx, const QString &commandLine, TorrentHashReader &seedhash,
                                 InstanceLock &instanceLock, std::unique_ptr<WebEngineBrowsers> &browsers,
                                 std::unique_ptr<MailFrm> &window, const QString &householdNotice = {})
{
    if (!instanceLock.tryAcquire()) {
        switch (WaitForRunningCopy(ctx, commandLine, seedhash, instanceLock)) {
        case RunningCopy::TookOver:
            qCInfo(lcStartup) << "handed over to the running copy";
            return 0;
        case RunningCopy::Ended:
            break;
        case RunningCopy::Unreachable:
            // Ending would lose a torrent or magnet link: this copy plays it itself.
            if (TorrentOfCommandLine(commandLine).isEmpty() && MagnetOfCommandLine(commandLine).isEmpty()) {
                qCInfo(lcStartup) << "another copy is running; this one ends";
                return 0;
            }
            qCWarning(lcStartup) << "the running copy cannot be reached; this copy plays what it was given itself";
            break;
        }
    }
    // This copy runs: its browser engine starts now unless it already has.
    if (!browsers)
        browsers = std::make_unique<WebEngineBrowsers>();

    // Its browsers go to their pages first thing.
    MailFrmOptions options;
    options.browsers = [&browsers](QWidget *parent) { return browsers->handTo(parent); };
    try {
        window = std::make_unique<MailFrm>(ctx, std::move(options));
    } catch (const std::exception &error) {
        ShowMessage(nullptr, QString::fromLocal8Bit(error.what()), QStringLiteral(u"错误"), MsgCritical);
        return 1;
    }
    if (const QString torrent = TorrentOfCommandLine(commandLine); !torrent.isEmpty())
        window->prepareTorrentStart(torrent);
    else if (const QString magnet = MagnetOfCommandLine(commandLine); !magnet.isEmpty())
        window->prepareMagnetStart(magnet);
    window->show();
    if (!householdNotice.isEmpty())
        ShowMessage(window.get(), householdNotice, QStringLiteral(u"提示"), MsgExclamation);

    if (QFileInfo(ctx.dbPath).isFile()) {
        OpenDB(window.get(), window->history(), ctx.dbPath);
        window->SXList();
    } else {
        CreateDB(window.get(), window->history(), ctx.dbPath);
    }
    return std::nullopt;
}

} // namespace

// Chromium's sandbox cannot run as root (CI); users keep it. Both of the
// window's pages come from the one service: let them share a renderer
// process instead of starting and holding a second one.
void PrepareBrowserEngine()
{
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QByteArray chromiumFlags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!chromiumFlags.contains("--process-per-site")) {
        chromiumFlags += chromiumFlags.isEmpty() ? "--process-per-site" : " --process-per-site";
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", chromiumFlags);
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

int Main(int argc, char **argv)
{
    if (const std::optional<int> code = printedInfo(argc, argv))
        return *code;
    PrepareBrowserEngine();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tarnview"));
    QApplication::setApplicationVersion(QString::fromUtf16(kAppVersion));
    ApplyLogSetting();
    InstallQtTranslations(app);
    initShellResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tarnview/tarnview.png")));

    // 1. The service address.
    AppContext ctx = ContextFromEnvironment();
    const QString householdNotice = chooseHousehold(ctx);
    const QString commandLine = CommandLineText(app.arguments());

    // 2. A running copy takes the start over.
    SeedHashLibrary seedhash(ctx.executableFolder, nullptr);
    if (HandOffToRunningInstance(commandLine, seedhash, TorrentHandOver(ctx))) {
        qCInfo(lcStartup) << "handed over to the running copy";
        return 0;
    }

    // One copy per user, settled before the browser engine and its threads
    // exist: a copy that is not to run has nothing of it to tear down. It
    // still makes its update check first, then tries to reach the running
    // copy once more.
    InstanceLock instanceLock;
    const bool onlyCopy = instanceLock.tryAcquire();

    // The browser engine's start is the longest step of a start: it runs
    // while a bundled service that had to be started gets ready, and before
    // the rest of the window. The update check (3, 4) runs beside it on a
    // worker thread, unless it has to wait for a service this copy started.
    ServiceLauncher service;
    const bool bundledService = IsBundledServiceHost(ctx.serviceHost);
    if (bundledService)
        service.start(ctx.serviceHost, ctx.executableFolder);
    const auto checkForUpdate = [&ctx] { return CheckForUpdate(ctx.serviceBase, ctx.appVersion); };
    const bool checkAfterService = service.startedByUs();
    std::future<Result<UpdateOffer>> updateCheck =
        std::async(checkAfterService ? std::launch::deferred : std::launch::async, checkForUpdate);
    std::unique_ptr<WebEngineBrowsers> browsers;
    if (onlyCopy)
        browsers = std::make_unique<WebEngineBrowsers>();
    if (bundledService)
        service.waitUntilListening();

    // 3, 4. An offered update replaces the whole start. No window exists yet,
    // so the start may wait for the check's answer here. An offer whose
    // updater could not be had before is not tried again at start.
    const Result<UpdateOffer> update = updateCheck.get();
    if (!update)
        ReportFailedUpdateCheck(nullptr);
    const UpdateOffer offer = update.valueOr({});
    std::unique_ptr<MailFrm> window;
    if (offer.available() && IsRefusedUpdate(offer)) {
        qCInfo(lcStartup) << "the offered update" << offer.version << "failed before; starting normally";
    } else if (offer.available()) {
        browsers.reset();
        instanceLock.release();
        UpdateFrm updater(ctx);
        // A verified updater takes over and the program ends. One that cannot
        // be fetched or verified is remembered, the user has been told why,
        // and the normal start follows, so nobody is kept out.
        updater.setCarryOnAfterFailure(true);
        QObject::connect(
            &updater, &UpdateFrm::failed, &app,
            [&] {
                RememberRefusedUpdate(offer);
                if (const std::optional<int> code =
                        startNormally(ctx, commandLine, seedhash, instanceLock, browsers, window))
                    QCoreApplication::exit(*code);
            },
            Qt::QueuedConnection);
        updater.show();
        updater.StartDown(offer.url);
        return app.exec();
    }

    if (const std::optional<int> code =
            startNormally(ctx, commandLine, seedhash, instanceLock, browsers, window, householdNotice))
        return *code;
    return app.exec();
}

} // namespace tarnview
