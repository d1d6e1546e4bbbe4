// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "support/ports.h"
#include "support/testdisplay.h"
#include "support/windowsearch.h"
#include "tnwin.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace tarnview::testing {

// A test video: `seconds` of ffmpeg's test pattern, H.264, ready to stream.
inline bool makeClip(const QString &file, int seconds = 20)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                  QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("testsrc=duration=%1:size=320x240:rate=25").arg(seconds), QStringLiteral("-c:v"),
                  QStringLiteral("libx264"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
                  QStringLiteral("-movflags"), QStringLiteral("+faststart"), file});
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0;
}

// True once `process` has ended (also when it ended before this call). The
// test's own event loop keeps running meanwhile, so servers of the test go on
// answering the program.
inline bool hasEnded(QProcess *process, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (process->state() != QProcess::NotRunning && clock.elapsed() < timeoutMs)
        QTest::qWait(50);
    return process->state() == QProcess::NotRunning;
}

// Runs the real program from the build's program folder in a private home:
// its own settings, history, service data, XDG folders and service port, on
// the test's own X display.
class ProgramRun {
public:
    ProgramRun()
    {
        TestDisplay::use();
        for (const char *sub : {"home", "config", "data", "runtime", "service"})
            QDir(m_dir.path()).mkpath(QString::fromLatin1(sub));
        QFile::setPermissions(path(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The shipped defaults, not the build folder's file, which is the developer's own.
        QFile::copy(QStringLiteral(TARNVIEW_SOURCE_DIR "/data/Setting.ini"), home(QStringLiteral("Setting.ini")));
        QFile::setPermissions(home(QStringLiteral("Setting.ini")), QFile::ReadOwner | QFile::WriteOwner);
        servicePort = reservePort();
        debugPort = reservePort();
    }

    ~ProgramRun() { stop(); }


    QString path(const QString &sub) const { return m_dir.filePath(sub); }
    QString home(const QString &file) const { return m_dir.filePath(QStringLiteral("home/") + file); }
    QString serviceHost() const { return QStringLiteral("127.0.0.1:%1").arg(servicePort); }
    QString serviceBase() const { return QStringLiteral("http://") + serviceHost() + QStringLiteral("/Nubix_V2"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("TARNVIEW_HOME"));
        env.remove(QStringLiteral("TARNVIEW_SERVICE_DATA"));
        if (privateFolders) {
            env.insert(QStringLiteral("TARNVIEW_HOME"), path(QStringLiteral("home")));
            env.insert(QStringLiteral("TARNVIEW_SERVICE_DATA"), path(QStringLiteral("service")));
        }
        env.insert(QStringLiteral("TARNVIEW_SERVICE"), serviceHost());
        // Where the bundled service goes when a test takes TARNVIEW_SERVICE away (the program
        // chooses): this run's port, not the usual one another test may hold meanwhile.
        env.insert(QStringLiteral("TARNVIEW_BUNDLED_PORT"), QString::number(servicePort));
        // The service's BitTorrent side stays on loopback, on a port of its own.
        env.insert(QStringLiteral("TARNVIEW_SERVICE_DHT"), QStringLiteral("0"));
        env.insert(QStringLiteral("TARNVIEW_SERVICE_DHT_BOOTSTRAP"), QStringLiteral("none"));
        env.insert(QStringLiteral("TARNVIEW_SERVICE_LSD"), QStringLiteral("0"));
        env.insert(QStringLiteral("TARNVIEW_SERVICE_UPNP"), QStringLiteral("0"));
        env.insert(QStringLiteral("TARNVIEW_SERVICE_NATPMP"), QStringLiteral("0"));
        env.insert(QStringLiteral("TARNVIEW_SERVICE_RESERVE_MB"), QStringLiteral("0"));
        env.insert(QStringLiteral("TARNVIEW_SERVICE_BT_INTERFACE"), QStringLiteral("127.0.0.1"));
        env.insert(QStringLiteral("TARNVIEW_SERVICE_BT_PORT"), QStringLiteral("0"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        env.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"), QStringLiteral("127.0.0.1:%1").arg(debugPort));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.webenginecontext.info=false"));
        // An empty value takes a variable away (TARNVIEW_SERVICE: the program picks its service).
        for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it) {
            if (it.value().isEmpty())
                env.remove(it.key());
            else
                env.insert(it.key(), it.value());
        }
        return env;
    }

    // The history file the program expects in its folder (without it the
    // program first asks whether to create one).
    bool createHistory() const
    {
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"),
                     {home(QStringLiteral("Database.TN")),
                      QStringLiteral("create table logs (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, "
                                     "url TEXT, timer DATE)")});
        return sqlite.waitForFinished(5000) && sqlite.exitCode() == 0;
    }

    // Starts a copy of the program with `arguments`.
    QProcess *start(const QStringList &arguments = {})
    {
        auto *process = new QProcess;
        process->setProgram(program);
        process->setArguments(arguments);
        process->setProcessEnvironment(environment());
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setStandardOutputFile(path(QStringLiteral("tarnview-%1.log").arg(m_processes.size())));
        process->start();
        process->waitForStarted(5000);
        m_processes.append(process);
        return process;
    }

    // How many copies start() has started so far.
    int startCount() const { return int(m_processes.size()); }

    QString log(int index = 0) const
    {
        QFile file(path(QStringLiteral("tarnview-%1.log").arg(index)));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Titles of the top-level windows of process `pid`.
    static QStringList windowTitles(qint64 pid)
    {
        return searchWindows({QStringLiteral("--all"), QStringLiteral("--pid"), QString::number(pid),
                              QStringLiteral("--name"), QStringLiteral("."), QStringLiteral("getwindowname"),
                              QStringLiteral("%@")})
            .split(u'\n', Qt::SkipEmptyParts);
    }

    static bool waitForTitle(qint64 pid, const QString &title, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            if (windowTitles(pid).contains(title))
                return true;
            QTest::qWait(200);
        }
        return false;
    }

    // Presses Enter (the default button) on the window of `pid` titled
    // `title` once it appears, until it is gone.
    static bool answerBox(qint64 pid, const QString &title, int timeoutMs)
    {
        const auto find = [&] {
            return searchWindows({QStringLiteral("--all"), QStringLiteral("--pid"), QString::number(pid),
                                  QStringLiteral("--name"), u'^' + title + u'$'})
                .section(u'\n', 0, 0)
                .trimmed();
        };
        QElapsedTimer clock;
        clock.start();
        bool seen = false;
        while (clock.elapsed() < timeoutMs) {
            const QString id = find();
            if (id.isEmpty() && seen)
                return true;
            if (!id.isEmpty()) {
                seen = true;
                QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
                QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
            }
            QTest::qWait(300);
        }
        return false;
    }

    // The main window's handle as the program recorded it.
    qint32 frmHwnd() const
    {
        QSettings store(path(QStringLiteral("config/DOZUZE.ini")), QSettings::IniFormat);
        return store.value(QStringLiteral("Nubix/FrmHwnd")).toString().toInt();
    }

    // Types `text` into the running copy's input box and presses Play, the
    // way a second copy of the program drives it. Retries for a while, since
    // a busy machine may keep the program from answering at once.
    bool typeAndPlay(const QString &text, QString *why = nullptr)
    {
        // Window handles live in the program's runtime folder.
        qputenv("XDG_RUNTIME_DIR", path(QStringLiteral("runtime")).toLocal8Bit());
        const QByteArray utf8 = text.toUtf8();
        QString failure;
        for (int attempt = 0; attempt < 10; ++attempt) {
            const tnw_handle window = frmHwnd();
            const tnw_handle button = tnw_find_child(window, "TarnviewCommandButton");
            const tnw_handle box = tnw_find_child(tnw_find_child(window, "TarnviewPictureBox"), "TarnviewTextBox");
            if (!button || !box) {
                failure = QStringLiteral("controls of window %1 not found").arg(window);
            } else if (tnw_send(box, TNW_SETSEL, 0, -1, nullptr, 5000) != TNW_OK
                       || tnw_send(box, TNW_REPLACESEL, 1, 0, utf8.constData(), 5000) != TNW_OK) {
                failure = QStringLiteral("the input box did not take the text");
            } else if (tnw_post(button, TNW_CLICK, 0, 0, nullptr) != TNW_OK) {
                failure = QStringLiteral("the click was not delivered");
            } else {
                return true;
            }
            QTest::qWait(500);
        }
        if (why)
            *why = failure;
        return false;
    }

    // A screenshot of the whole display.
    bool screenshot(const QString &file) const { return grab(file, QRect()); }

    // A screenshot of the largest visible window of process `pid`, with the
    // frame a window manager draws around it.
    bool windowScreenshot(qint64 pid, const QString &file) const
    {
        QRect largest;
        for (const QString &id : searchWindows({QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                                QString::number(pid), QStringLiteral("--name"), QStringLiteral(".")})
                                     .split(u'\n', Qt::SkipEmptyParts)) {
            const QRect frame = frameGeometry(id);
            if (frame.width() * frame.height() > largest.width() * largest.height())
                largest = frame;
        }
        if (largest.isEmpty())
            return false;
        return grab(file, largest);
    }

    void stop()
    {
        for (QProcess *process : std::as_const(m_processes)) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000))
                    process->kill();
                process->waitForFinished(2000);
            }
            delete process;
        }
        m_processes.clear();
        // A program ended by a signal leaves its service to end by itself a
        // moment later; a copy started meanwhile would take the dying service
        // for a running one.
        QElapsedTimer clock;
        clock.start();
        while (!nobodyListens(servicePort) && clock.elapsed() < 10000)
            QTest::qWait(50);
    }

    quint16 servicePort = 0;
    quint16 debugPort = 0;
    QHash<QString, QString> extraEnvironment;
    QString program = QStringLiteral(TARNVIEW_BIN_DIR "/tarnview");
    // TARNVIEW_HOME and TARNVIEW_SERVICE_DATA name folders of the private home.
    // Without them the program picks its own data folders (under the private
    // XDG_DATA_HOME, path("data")).
    bool privateFolders = true;

private:
    static QString toolOutput(const QString &program, const QStringList &arguments)
    {
        QProcess tool;
        tool.start(program, arguments);
        tool.waitForFinished(5000);
        return QString::fromUtf8(tool.readAllStandardOutput());
    }

    // The window's place on the screen, grown by the frame extents its
    // window manager reports (none without a window manager).
    static QRect frameGeometry(const QString &id)
    {
        // xwininfo's "Absolute upper-left X:  205" lines (xdotool's position is
        // off by the frame once a window manager has reparented the window).
        QHash<QString, int> info;
        for (const QString &line : toolOutput(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id})
                                       .split(u'\n', Qt::SkipEmptyParts))
            info.insert(line.section(u':', 0, 0).trimmed(), line.section(u':', 1).trimmed().toInt());
        QRect rect(info.value(QStringLiteral("Absolute upper-left X")), info.value(QStringLiteral("Absolute upper-left Y")),
                   info.value(QStringLiteral("Width")), info.value(QStringLiteral("Height")));
        // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
        const QStringList extents = toolOutput(QStringLiteral("xprop"), {QStringLiteral("-id"), id,
                                                                          QStringLiteral("_NET_FRAME_EXTENTS")})
                                        .section(u'=', 1)
                                        .split(u',');
        if (extents.size() == 4)
            rect.adjust(-extents[0].toInt(), -extents[2].toInt(), extents[1].toInt(), extents[3].toInt());
        return rect;
    }

    // Grabs `area` of the display (all of it when empty) into `file`.
    static bool grab(const QString &file, QRect area)
    {
        QStringList arguments = {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                                 QStringLiteral("-f"), QStringLiteral("x11grab")};
        QString input = qEnvironmentVariable("DISPLAY");
        if (!area.isEmpty()) {
            const QStringList screen = toolOutput(QStringLiteral("xdotool"), {QStringLiteral("getdisplaygeometry")})
                                           .split(u' ');
            if (screen.size() == 2)
                area &= QRect(0, 0, screen[0].toInt(), screen[1].toInt());
            arguments << QStringLiteral("-video_size") << QStringLiteral("%1x%2").arg(area.width()).arg(area.height());
            input += QStringLiteral("+%1,%2").arg(area.x()).arg(area.y());
        }
        arguments << QStringLiteral("-i") << input << QStringLiteral("-frames:v") << QStringLiteral("1") << file;
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
        return ffmpeg.waitForFinished(15000) && ffmpeg.exitCode() == 0;
    }

    QTemporaryDir m_dir;
    QList<QProcess *> m_processes;
};

} // namespace tarnview::testing
