// SPDX-License-Identifier: GPL-3.0-or-later
// The start-up baseline: the least a WebEngine program must do to get the
// service's player code. One view on one named, disk-backed profile (the kind
// of profile the program uses) loads the start page; once the profile's cookie
// store reports the code cookie, the time since launch is printed.
//
// A code stored in the profile by an earlier run is sent with the request but
// never reported by the cookie store (Qt WebEngine 6.4 announces only cookies
// set during this run, loadAllCookies() notwithstanding), and the service then
// sets no new one; so when a load finishes without the cookie store having
// spoken, the document's cookie is asked instead.
//
//   bench_bareview [--stay]
//
// TARNVIEW_SERVICE  host:port of the service (default 127.0.0.1:47613)
// TARNVIEW_BENCH_T0 launch time, CLOCK_REALTIME nanoseconds since the epoch,
//                   written by the launcher; without it the process start
//                   time from /proc/self/stat is used
// --stay            keep the page open after printing (idle measurements)
//
// Prints "DOZUZE <ms> ms cookie-store" or "DOZUZE <ms> ms document" on
// standard output, and the load events with their times on standard error.
// SIGTERM and SIGINT end it cleanly (the profile keeps its cookies).

#include <QApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QNetworkCookie>
#include <QTimer>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

namespace {

qint64 realtimeNs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Wall-clock time at which this process was started, from the kernel's
// start time (clock ticks since boot) and the boot time.
qint64 processStartNs()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Field 22 of the whole line (starttime) is index 19 after "pid (comm)".
    if (fields.size() < 20)
        return -1;
    const double ticks = fields.at(19).toDouble();
    timespec boot {};
    timespec real {};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    ::clock_gettime(CLOCK_REALTIME, &real);
    const double bootEpoch = double(real.tv_sec) + real.tv_nsec / 1e9 - (double(boot.tv_sec) + boot.tv_nsec / 1e9);
    return qint64((bootEpoch + ticks / double(::sysconf(_SC_CLK_TCK))) * 1e9);
}

int g_signalPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 1;
    (void)!::write(g_signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT leave the event loop, so that the profile is written out.
void quitOnStopSignals(QCoreApplication *app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [] { QCoreApplication::exit(0); });
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

qint64 launchNs()
{
    bool ok = false;
    const qint64 t0 = qEnvironmentVariable("TARNVIEW_BENCH_T0").toLongLong(&ok);
    return ok && t0 > 0 ? t0 : processStartNs();
}

} // namespace

int main(int argc, char **argv)
{
    const qint64 t0 = launchNs();
    const auto since = [t0] { return double(realtimeNs() - t0) / 1e6; };
    std::fprintf(stderr, "%8.1f main\n", since());
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("bench_bareview"));
    const bool stay = app.arguments().contains(QStringLiteral("--stay"));
    quitOnStopSignals(&app);
    std::fprintf(stderr, "%8.1f application object\n", since());

    const QString host = qEnvironmentVariable("TARNVIEW_SERVICE", QStringLiteral("127.0.0.1:47613"));
    const QUrl start(QStringLiteral("http://") + host + QStringLiteral("/Nubix_V2"));

    auto *profile = new QWebEngineProfile(QStringLiteral("bareview"), &app);
    auto *page = new QWebEnginePage(profile, profile);
    QWebEngineView view;
    view.setPage(page);
    view.setWindowTitle(QStringLiteral("bench_bareview"));
    view.resize(640, 600);

    bool reported = false;
    const auto report = [&](const char *source) {
        if (reported)
            return;
        reported = true;
        std::fprintf(stderr, "%8.1f code cookie reported (%s)\n", since(), source);
        std::printf("DOZUZE %.1f ms %s\n", since(), source);
        std::fflush(stdout);
        if (!stay)
            QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
    };
    QObject::connect(profile->cookieStore(), &QWebEngineCookieStore::cookieAdded, &app,
                     [&](const QNetworkCookie &cookie) {
                         if (cookie.name() == "DOZUZE")
                             report("cookie-store");
                     });
    profile->cookieStore()->loadAllCookies();
    QObject::connect(page, &QWebEnginePage::loadStarted, &app,
                     [&] { std::fprintf(stderr, "%8.1f load started Web\n", since()); });
    QObject::connect(page, &QWebEnginePage::loadFinished, &app, [&](bool ok) {
        std::fprintf(stderr, "%8.1f load %s Web\n", since(), ok ? "finished" : "failed");
        if (reported)
            return;
        page->runJavaScript(QStringLiteral("document.cookie"), [&](const QVariant &cookies) {
            const QString text = cookies.toString();
            if (text.startsWith(QStringLiteral("DOZUZE=")) || text.contains(QStringLiteral("; DOZUZE=")))
                report("document");
        });
    });

    view.show();
    std::fprintf(stderr, "%8.1f window shown\n", since());
    page->load(start);
    const int rc = app.exec();
    // The page goes before its profile.
    view.setPage(nullptr);
    delete page;
    return rc;
}
