// SPDX-License-Identifier: GPL-3.0-or-later
// The start-up baseline: the least a WebEngine program must do to get the
// service's player code. One view on one named, disk-backed profile (the kind
// of profile the program uses) loads the start page; once the profile's cookie
// store reports the code cookie, the time since launch is printed.
//
//   bench_bareview [--stay]
//
// TARNVIEW_SERVICE  host:port of the service (default 127.0.0.1:47613)
// TARNVIEW_BENCH_T0 launch time, CLOCK_REALTIME nanoseconds since the epoch,
//                   written by the launcher; without it the process start
//                   time from /proc/self/stat is used
// --stay            keep the page open after printing (idle measurements)

#include <QApplication>
#include <QFile>
#include <QNetworkCookie>
#include <QTimer>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdio>
#include <ctime>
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
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("bench_bareview"));
    const bool stay = app.arguments().contains(QStringLiteral("--stay"));

    const QString host = qEnvironmentVariable("TARNVIEW_SERVICE", QStringLiteral("127.0.0.1:47613"));
    const QUrl start(QStringLiteral("http://") + host + QStringLiteral("/Nubix_V2"));

    auto *profile = new QWebEngineProfile(QStringLiteral("bareview"), &app);
    auto *page = new QWebEnginePage(profile, profile);
    QWebEngineView view;
    view.setPage(page);
    view.setWindowTitle(QStringLiteral("bench_bareview"));
    view.resize(640, 600);

    bool reported = false;
    QObject::connect(profile->cookieStore(), &QWebEngineCookieStore::cookieAdded, &app,
                     [&](const QNetworkCookie &cookie) {
                         if (reported || cookie.name() != "DOZUZE")
                             return;
                         reported = true;
                         const double ms = double(realtimeNs() - t0) / 1e6;
                         std::printf("DOZUZE %.1f ms\n", ms);
                         std::fflush(stdout);
                         if (!stay)
                             QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
                     });
    profile->cookieStore()->loadAllCookies();

    view.show();
    page->load(start);
    const int rc = app.exec();
    // The page goes before its profile.
    view.setPage(nullptr);
    delete page;
    return rc;
}
