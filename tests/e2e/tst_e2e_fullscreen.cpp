// SPDX-License-Identifier: GPL-3.0-or-later
// Full screen in the real program, on a display with a window manager: the
// player's own ways in (a double click on the video, its key f, typed into
// the window as a user types it) make the window fill its screen with the
// player alone, and each way out (Esc, a second double click, f again) gives
// the window back as it was: normal, maximised, compact or on top.
#include "support/closewindow.h"
#include "support/devtools.h"
#include "support/programrun.h"
#include "support/rangefileserver.h"
#include "support/tryheld.h"

#include <QProcess>
#include <QTest>

#include <functional>
#include <memory>

using namespace tarnview::testing;
using namespace Qt::StringLiterals;

namespace {

// What the window manager and the page do takes its time on a busy machine.
constexpr int kWaitMs = 30000;

QString toolOutput(const QString &program, const QStringList &arguments)
{
    QProcess tool;
    tool.start(program, arguments);
    tool.waitForFinished(5000);
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// What the window manager says of a window: where its client area is, and
// its _NET_WM_STATE atoms.
struct WindowFacts {
    QRect client;
    QStringList states;
    bool operator==(const WindowFacts &other) const { return client == other.client && states == other.states; }
};

WindowFacts factsOf(const QString &id)
{
    QHash<QString, int> info;
    for (const QString &line : toolOutput(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}).split(u'\n'))
        info.insert(line.section(u':', 0, 0).trimmed(), line.section(u':', 1).trimmed().toInt());
    WindowFacts facts;
    facts.client = QRect(info.value(QStringLiteral("Absolute upper-left X")),
                         info.value(QStringLiteral("Absolute upper-left Y")), info.value(QStringLiteral("Width")),
                         info.value(QStringLiteral("Height")));
    // "_NET_WM_STATE(ATOM) = _NET_WM_STATE_ABOVE, _NET_WM_STATE_FULLSCREEN"
    const QString state = toolOutput(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_STATE")});
    if (state.contains(u'='))
        for (const QString &atom : state.section(u'=', 1).split(u',', Qt::SkipEmptyParts))
            facts.states.append(atom.trimmed());
    // Openbox marks a window that has the focus; that is no state of ours.
    facts.states.removeAll(QStringLiteral("_NET_WM_STATE_FOCUSED"));
    facts.states.sort();
    return facts;
}

QString describe(const WindowFacts &facts)
{
    return QStringLiteral("%1,%2 %3x%4 [%5]")
        .arg(facts.client.x())
        .arg(facts.client.y())
        .arg(facts.client.width())
        .arg(facts.client.height())
        .arg(facts.states.join(u' '));
}

} // namespace

class TestEndToEndFullScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<ProgramRun> m_run;
    std::unique_ptr<RangeFileServer> m_server;
    std::unique_ptr<DevTools> m_devtools;
    QTemporaryDir m_media;
    QProcess *m_program = nullptr;
    QString m_window;
    const QString m_clipName = QStringLiteral("fullscreen-clip.mp4");
    std::function<void()> m_undo; // takes the window out of the row's state before

    QString shellLines() const
    {
        QStringList lines;
        for (const QString &line : m_run->log().split(u'\n'))
            if (line.startsWith(u"tarnview.shell"_s))
                lines.append(line);
        return lines.join(u'\n');
    }

    QJsonObject player() { return m_devtools->pageWithUrl(QStringLiteral("/Player.Asp?PidCode=")); }
    QJsonValue evaluate(const QString &expression) { return m_devtools->evaluate(player(), expression); }
    bool pageInFullScreen() { return evaluate(QStringLiteral("!!document.fullscreenElement")).toBool(); }
    QSize viewport()
    {
        return {evaluate(QStringLiteral("window.innerWidth")).toInt(),
                evaluate(QStringLiteral("window.innerHeight")).toInt()};
    }
    QPointF videoCentre()
    {
        return {evaluate(QStringLiteral("(function(){var r=document.querySelector('video').getBoundingClientRect();"
                                        "return r.left+r.width/2;})()"))
                    .toDouble(),
                evaluate(QStringLiteral("(function(){var r=document.querySelector('video').getBoundingClientRect();"
                                        "return r.top+r.height/2;})()"))
                    .toDouble()};
    }

    // The main window's X window: a change of its flags (on top) makes a new one.
    QString findWindow()
    {
        return searchWindows({QStringLiteral("--pid"), QString::number(m_program->processId()),
                              QStringLiteral("--name"), u'^' + m_clipName + u'$'})
            .section(u'\n', 0, 0)
            .trimmed();
    }
    WindowFacts facts()
    {
        WindowFacts now = factsOf(m_window);
        if (now.client.isEmpty()) {
            m_window = findWindow();
            now = factsOf(m_window);
        }
        return now;
    }

    // Keys and menu shortcuts as a user types them, into the program's window.
    bool typeKeys(const QString &keys)
    {
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), m_window});
        return QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), keys}) == 0;
    }

    // A double click of the mouse in the middle of the window, where the
    // player is in every state, as the window system delivers one.
    bool doubleClickVideo()
    {
        const QPoint centre = facts().client.center();
        return QProcess::execute(QStringLiteral("xdotool"),
                                 {QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
                                  QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                                  QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")})
            == 0;
    }

private slots:
    void initTestCase()
    {
        TestDisplay::useWithWindowManager();
        QVERIFY(makeClip(m_media.filePath(m_clipName), 120));
        m_server = std::make_unique<RangeFileServer>(m_media.path());
        QVERIFY(m_server->isListening());
        m_run = std::make_unique<ProgramRun>();
        m_run->extraEnvironment.insert(QStringLiteral("TARNVIEW_LOG"), QStringLiteral("shell"));
        QVERIFY(m_run->createHistory());
        m_program = m_run->start();
        QVERIFY2(ProgramRun::waitForTitle(m_program->processId(), QStringLiteral("Tarnview V2.3"), 60000),
                 qPrintable(m_run->log()));
        m_devtools = std::make_unique<DevTools>(m_run->debugPort);
        QString why;
        QVERIFY2(m_run->typeAndPlay(m_server->url(m_clipName), &why), qPrintable(why));
        QVERIFY(ProgramRun::waitForTitle(m_program->processId(), m_clipName, 30000));
        // Kept once it held: the page list can miss the player for a moment (tryheld.h).
        TRY_HELD_WITH_TIMEOUT(evaluate(QStringLiteral("document.querySelector('video').currentTime")).toDouble() > 0.3,
                              30000);
        m_window = findWindow();
        QVERIFY(!m_window.isEmpty());
    }

    void cleanupTestCase() { m_run.reset(); }

    void fillsTheScreenAndComesBack_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("normal: double click, Esc") << u"normal"_s << u"double click"_s << u"Esc"_s;
        QTest::newRow("normal: f, double click") << u"normal"_s << u"f"_s << u"double click"_s;
        QTest::newRow("maximised: double click, Esc") << u"maximised"_s << u"double click"_s << u"Esc"_s;
        QTest::newRow("maximised: f, f") << u"maximised"_s << u"f"_s << u"f"_s;
        QTest::newRow("compact: double click, double click") << u"compact"_s << u"double click"_s << u"double click"_s;
        QTest::newRow("compact: f, Esc") << u"compact"_s << u"f"_s << u"Esc"_s;
        QTest::newRow("on top: double click, f") << u"on top"_s << u"double click"_s << u"f"_s;
        QTest::newRow("on top: f, Esc") << u"on top"_s << u"f"_s << u"Esc"_s;
    }

    // A row that failed half-way leaves the window as the next row expects it.
    void cleanup()
    {
        if (!QTest::currentTestFailed())
            return;
        qInfo().noquote() << u"the window's log:\n"_s + shellLines();
        if (facts().states.contains(u"_NET_WM_STATE_FULLSCREEN"_s))
            typeKeys(QStringLiteral("Escape"));
        if (m_undo) {
            QTRY_VERIFY_WITH_TIMEOUT(!facts().states.contains(u"_NET_WM_STATE_FULLSCREEN"_s), kWaitMs);
            m_undo();
            QTRY_VERIFY_WITH_TIMEOUT(facts().states.isEmpty(), kWaitMs);
        }
        m_undo = nullptr;
    }

    // Gives the page the input `act` and waits until its full-screen state
    // is `on`. Once only: each of these inputs toggles the state.
    bool untilPageFullScreen(bool on, const std::function<bool()> &act)
    {
        return act() && QTest::qWaitFor([&] { return pageInFullScreen() == on; }, kWaitMs);
    }

    void fillsTheScreenAndComesBack()
    {
        QFETCH(QString, before);
        QFETCH(QString, in);
        QFETCH(QString, out);
        const WindowFacts plain = facts();
        const QSize plainPage = viewport();
        // Into the state before, and out of it again at the end.
        const auto toggleBefore = [this, before](bool on) {
            if (before == u"maximised")
                return requestWindowMaximised(m_window, on);
            if (before == u"compact")
                return typeKeys(QStringLiteral("ctrl+m"));
            if (before == u"on top")
                return typeKeys(QStringLiteral("ctrl+t"));
            return true;
        };
        QVERIFY(toggleBefore(true));
        m_undo = [toggleBefore] { toggleBefore(false); };
        const QString marker = before == u"maximised" ? u"_NET_WM_STATE_MAXIMIZED_VERT"_s
            : before == u"on top"                     ? u"_NET_WM_STATE_ABOVE"_s
                                                      : QString();
        if (!marker.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(facts().states.contains(marker), kWaitMs);
        if (before == u"maximised" || before == u"compact") // the player is larger then
            QTRY_VERIFY_WITH_TIMEOUT(viewport().height() > plainPage.height(), kWaitMs);
        // The state before as the window has settled in it: the program has
        // heard what the window manager did and laid itself out.
        WindowFacts was;
        QSize page;
        QVERIFY(QTest::qWaitFor(
            [&] {
                const WindowFacts nowFacts = facts();
                const QSize nowPage = viewport();
                const bool settled = nowFacts == was && nowPage == page;
                was = nowFacts;
                page = nowPage;
                QTest::qWait(300);
                return settled;
            },
            kWaitMs));

        QVERIFY(untilPageFullScreen(true, [&] { return in == u"f" ? typeKeys(u"f"_s) : doubleClickVideo(); }));
        const QRect screen(0, 0, 1280, 800);
        QTRY_VERIFY2_WITH_TIMEOUT(facts().client == screen
                                      && facts().states.contains(u"_NET_WM_STATE_FULLSCREEN"_s),
                                  qPrintable(describe(facts())), kWaitMs);
        QVERIFY(pageInFullScreen());
        // The page has the whole screen: no menu bar, input box or history.
        QSize inFull;
        QTRY_VERIFY2_WITH_TIMEOUT((inFull = viewport()) == screen.size(),
                                  qPrintable(QStringLiteral("page %1x%2, window %3\n%4")
                                                 .arg(inFull.width())
                                                 .arg(inFull.height())
                                                 .arg(describe(facts()), shellLines())),
                                  kWaitMs);

        if (out == u"Esc")
            QVERIFY(typeKeys(QStringLiteral("Escape")));
        else
            QVERIFY(untilPageFullScreen(false, [&] { return out == u"f" ? typeKeys(u"f"_s) : doubleClickVideo(); }));
        QTRY_VERIFY2_WITH_TIMEOUT(facts() == was,
                                  qPrintable(describe(facts()) + u" instead of "_s + describe(was)
                                             + (pageInFullScreen() ? u", the page still in full screen"_s
                                                                   : u", the page out of full screen"_s)),
                                  10000);
        QTRY_VERIFY_WITH_TIMEOUT(!pageInFullScreen(), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(viewport(), page, kWaitMs);

        m_undo = nullptr;
        QVERIFY(toggleBefore(false));
        QTRY_VERIFY2_WITH_TIMEOUT(facts() == plain,
                                  qPrintable(describe(facts()) + u" instead of "_s + describe(plain)), kWaitMs);
    }
};

QTEST_GUILESS_MAIN(TestEndToEndFullScreen)
#include "tst_e2e_fullscreen.moc"
