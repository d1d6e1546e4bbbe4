// SPDX-License-Identifier: GPL-3.0-or-later
// The playback history of the real program, worked the way a user works it:
// two played links are kept once each, newest first; the list's pop-up menu
// replays an entry under the current player code, renames one through the
// rename dialog, deletes one and clears the list; record ids are never given
// out twice. The history file is the one the program creates itself.
#include "support/devtools.h"
#include "support/mainwindowdriver.h"
#include "support/programrun.h"
#include "support/rangefileserver.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace tarnview::testing;

namespace {

struct Record {
    qint64 id = 0;
    QString name;
    QString url;
    bool operator==(const Record &other) const = default;
};

// The rows of `logs`, newest first, read with the sqlite3 command-line tool.
QList<Record> records(const QString &db)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"),
                 {QStringLiteral("-json"), db, QStringLiteral("select id, name, url from logs order by id desc")});
    if (!sqlite.waitForFinished(5000) || sqlite.exitCode() != 0)
        return {Record{-1, QStringLiteral("sqlite3 failed"), QString::fromUtf8(sqlite.readAllStandardError())}};
    QList<Record> rows;
    const QJsonArray array = QJsonDocument::fromJson(sqlite.readAllStandardOutput()).array();
    for (const QJsonValue &value : array) {
        const QJsonObject row = value.toObject();
        rows.append({row.value(QStringLiteral("id")).toInteger(), row.value(QStringLiteral("name")).toString(),
                     row.value(QStringLiteral("url")).toString()});
    }
    return rows;
}

QString describe(const QList<Record> &rows)
{
    QStringList lines;
    for (const Record &row : rows)
        lines.append(QStringLiteral("%1|%2|%3").arg(row.id).arg(row.name, row.url));
    return lines.isEmpty() ? QStringLiteral("(no rows)") : lines.join(u'\n');
}

// The link part of a player address: what follows its first "&url=", up to a
// second one.
QString linkPart(const QString &address)
{
    const QString marker = QStringLiteral("&url=");
    const qsizetype start = address.indexOf(marker);
    if (start < 0)
        return {};
    const qsizetype from = start + marker.size();
    const qsizetype next = address.indexOf(marker, from);
    return next < 0 ? address.mid(from) : address.mid(from, next - from);
}

// The text between the first "?url=" of a stored address and a second one.
QString storedLink(const QString &stored)
{
    const QString marker = QStringLiteral("?url=");
    const qsizetype start = stored.indexOf(marker);
    if (start < 0)
        return {};
    const qsizetype from = start + marker.size();
    const qsizetype next = stored.indexOf(marker, from);
    return next < 0 ? stored.mid(from) : stored.mid(from, next - from);
}

QString pidCodeOf(const QString &address)
{
    const QString marker = QStringLiteral("PidCode=");
    const qsizetype start = address.indexOf(marker);
    if (start < 0)
        return {};
    const qsizetype from = start + marker.size();
    return address.mid(from, address.indexOf(u'&', from) - from);
}

bool printableAscii(const QString &text)
{
    for (QChar c : text) {
        if (c.unicode() < 33 || c.unicode() > 126)
            return false;
    }
    return true;
}

} // namespace

class TestEndToEndHistory : public QObject {
    Q_OBJECT
private slots:
    void historyListCommands();
};

void TestEndToEndHistory::historyListCommands()
{
    ProgramRun run;
    QTemporaryDir media;
    const QString first = QStringLiteral("first-clip.mp4");
    const QString second = QStringLiteral("second-clip.mp4");
    const QString third = QStringLiteral("third-clip.mp4");
    QVERIFY(makeClip(media.filePath(first), 10));
    QVERIFY(QFile::copy(media.filePath(first), media.filePath(second)));
    QVERIFY(QFile::copy(media.filePath(first), media.filePath(third)));
    RangeFileServer server(media.path());
    QVERIFY(server.isListening());
    const QString db = run.home(QStringLiteral("Database.TN"));

    // No history yet: the program offers to create it, and Yes is the default.
    QProcess *program = run.start();
    const qint64 pid = program->processId();
    QVERIFY2(ProgramRun::answerBox(pid, QStringLiteral(u"提示"), 60000), qPrintable(run.log()));
    QVERIFY2(ProgramRun::waitForTitle(pid, QStringLiteral("Tarnview V2.3"), 60000), qPrintable(run.log()));
    QVERIFY(QFile::exists(db));
    QCOMPARE(records(db), QList<Record>());

    MainWindowDriver window(pid);
    QVERIFY(window.find(QStringLiteral("Tarnview V2.3")));
    window.moveListToScreenLeft();
    DevTools devtools(run.debugPort);
    const QString storedPrefix = run.serviceBase() + QStringLiteral("/Player.Asp?url=");

    // Plays `clip` as typed into the input box; returns the player's address
    // once the caption names the clip (each play here changes the caption).
    const auto typeAndPlay = [&](const QString &clip) {
        QString why;
        if (!run.typeAndPlay(server.url(clip), &why)) {
            qWarning("%s", qPrintable(why));
            return QString();
        }
        if (!ProgramRun::waitForTitle(pid, clip, 30000))
            return QString();
        // Waited for: the page list can miss the player for a moment while pages are swapped.
        QString address;
        waitFor([&] {
            address = devtools.pageWithUrl(QStringLiteral("/Player.Asp?PidCode=")).value(QStringLiteral("url")).toString();
            return !address.isEmpty();
        }, 15000);
        return address;
    };

    // Two played links, one record each, the newer with the higher id; the
    // stored address is the player's address without the player code.
    const QString firstAddress = typeAndPlay(first);
    QVERIFY2(!firstAddress.isEmpty(), qPrintable(run.log()));
    QVERIFY(waitFor([&] { return records(db).size() == 1; }, 5000));
    const QString secondAddress = typeAndPlay(second);
    QVERIFY2(!secondAddress.isEmpty(), qPrintable(run.log()));
    QVERIFY(waitFor([&] { return records(db).size() == 2; }, 5000));
    QVERIFY(firstAddress != secondAddress);

    const QString pidCode = pidCodeOf(firstAddress);
    QVERIFY(!pidCode.isEmpty());
    QCOMPARE(pidCodeOf(secondAddress), pidCode);
    // The code is one the service handed out: its player page opens with it (403 otherwise).
    {
        QNetworkAccessManager manager;
        QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(
            run.serviceBase() + QStringLiteral("/Player.Asp?PidCode=") + pidCode + QStringLiteral("&url=http://127.0.0.1:1/a.mp4"))));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        reply->deleteLater();
    }

    const QList<Record> played = records(db);
    QVERIFY2(played.size() == 2, qPrintable(describe(played)));
    QCOMPARE(played.at(0).url, storedPrefix + linkPart(secondAddress));
    QCOMPARE(played.at(1).url, storedPrefix + linkPart(firstAddress));
    QVERIFY(played.at(0).id > played.at(1).id);
    for (const Record &row : played) {
        QVERIFY(!row.url.contains(QStringLiteral("PidCode")));
        QVERIFY(!row.name.isEmpty());
    }
    qint64 highestId = played.at(0).id;

    const auto replayAddress = [&](const Record &row) {
        return run.serviceBase() + QStringLiteral("/Player.Asp?PidCode=") + pidCode + QStringLiteral("&url=")
            + storedLink(row.url);
    };
    const auto fail = [&](const char *what) {
        run.screenshot(run.path(QStringLiteral("failure.png")));
        return QStringLiteral("%1\nrows:\n%2\nwindows: %3\n%4")
            .arg(QString::fromUtf8(what), describe(records(db)), ProgramRun::windowTitles(pid).join(u'|'), run.log());
    };

    // Play from the first line. The player shows the newest record already,
    // so a mark in the current document tells whether a new one was loaded.
    {
        QJsonObject page = devtools.pageWithUrl(secondAddress);
        QVERIFY(!page.isEmpty());
        QCOMPARE(devtools.evaluate(page, QStringLiteral("window.historyTestMark = 1")).toInt(), 1);
        const QString expected = replayAddress(played.at(0));
        QCOMPARE(expected, secondAddress);
        bool reloaded = false;
        for (int attempt = 0; attempt < 3 && !reloaded; ++attempt) {
            if (!window.chooseOnFirstLine(1))
                continue;
            reloaded = waitFor([&] {
                page = devtools.pageWithUrl(expected);
                return !page.isEmpty()
                    && devtools.evaluate(page, QStringLiteral("typeof window.historyTestMark")).toString()
                    == QStringLiteral("undefined");
            }, 15000);
        }
        QVERIFY2(reloaded, qPrintable(fail("the first line did not play the newest record")));
        QVERIFY(ProgramRun::waitForTitle(pid, second, 15000));
        QTest::qWait(1000);
        QCOMPARE(records(db), played);
    }

    // Rename the newest record to the older one's display name: being the
    // same text under the same key, its stored form must become the older
    // record's stored form, two characters for each byte of the name.
    {
        const QString oldName = played.at(0).name;
        bool renamed = false;
        for (int attempt = 0; attempt < 3 && !renamed; ++attempt) {
            if (!window.chooseOnFirstLine(3))
                continue;
            QString dialog;
            if (!waitFor([&] { return !(dialog = window.window(QStringLiteral(u"修改名称"))).isEmpty(); }, 10000)) {
                qWarning("no rename dialog");
                continue;
            }
            // The OK button is not the default one: Tab moves to it, Space presses it.
            // "type" takes every further word as text, so it ends its command.
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog, QStringLiteral("key"),
                     QStringLiteral("ctrl+a"), QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                     first});
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog, QStringLiteral("key"),
                     QStringLiteral("Tab"), QStringLiteral("space")});
            if (!waitFor([&] { return window.window(QStringLiteral(u"修改名称")).isEmpty(); }, 5000)) {
                // Keys went astray: closing it otherwise keeps the old name.
                qWarning("the rename dialog stayed open");
                xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog, QStringLiteral("key"),
                         QStringLiteral("Escape")});
                waitFor([&] { return window.window(QStringLiteral(u"修改名称")).isEmpty(); }, 5000);
                continue;
            }
            renamed = waitFor([&] { return records(db).value(0).name == played.at(1).name; }, 5000);
        }
        QVERIFY2(renamed, qPrintable(fail("the rename did not store the new name")));
        const QList<Record> rows = records(db);
        QCOMPARE(rows.size(), 2);
        QVERIFY(rows.at(0).name != oldName);
        QCOMPARE(rows.at(0).name.size(), 2 * first.toUtf8().size());
        QVERIFY(printableAscii(rows.at(0).name));
        QVERIFY(rows.at(0).name != first);
        QCOMPARE(rows.at(0).id, played.at(0).id);
        QCOMPARE(rows.at(0).url, played.at(0).url);
        QCOMPARE(rows.at(1), played.at(1));
    }

    // Delete the first line after the warning (Yes is the default): only the
    // newest record goes.
    {
        const QList<Record> before = records(db);
        bool deleted = false;
        for (int attempt = 0; attempt < 3 && !deleted && records(db) == before; ++attempt) {
            if (!window.chooseOnFirstLine(4))
                continue;
            if (!ProgramRun::answerBox(pid, QStringLiteral(u"警告"), 10000))
                continue;
            deleted = waitFor([&] { return records(db) == before.mid(1); }, 5000);
        }
        QVERIFY2(deleted, qPrintable(fail("the first line was not deleted")));
    }

    // The older record is now the first line and plays under the current code.
    {
        const QString expected = replayAddress(played.at(1));
        QCOMPARE(expected, firstAddress);
        bool playing = false;
        for (int attempt = 0; attempt < 3 && !playing; ++attempt) {
            if (!window.chooseOnFirstLine(1))
                continue;
            playing = waitFor([&] { return !devtools.pageWithUrl(expected).isEmpty(); }, 15000);
        }
        QVERIFY2(playing, qPrintable(fail("the remaining record did not play")));
        QVERIFY2(devtools.pageWithUrl(secondAddress).isEmpty(), qPrintable(fail("the old page is still shown")));
        QVERIFY(ProgramRun::waitForTitle(pid, first, 15000));
        QTest::qWait(1000);
        QCOMPARE(records(db), QList<Record>{played.at(1)});
    }

    // A new link gets a new id, never the deleted one.
    {
        const QString thirdAddress = typeAndPlay(third);
        QVERIFY2(!thirdAddress.isEmpty(), qPrintable(fail("the third link did not play")));
        QVERIFY(waitFor([&] { return records(db).size() == 2; }, 5000));
        const QList<Record> rows = records(db);
        QCOMPARE(rows.at(0).url, storedPrefix + linkPart(thirdAddress));
        QVERIFY2(rows.at(0).id > highestId, qPrintable(describe(rows)));
        QCOMPARE(rows.at(1), played.at(1));
        highestId = rows.at(0).id;
    }

    // Clear the list after the warning: no record is left, whichever line is selected.
    {
        bool cleared = false;
        for (int attempt = 0; attempt < 3 && !cleared; ++attempt) {
            if (!window.chooseOnFirstLine(5))
                continue;
            if (!ProgramRun::answerBox(pid, QStringLiteral(u"警告"), 10000))
                continue;
            cleared = waitFor([&] { return records(db).isEmpty(); }, 5000);
        }
        QVERIFY2(cleared, qPrintable(fail("the list was not cleared")));
    }

    // Recording goes on after a clear, and still with fresh ids.
    {
        QVERIFY(!typeAndPlay(second).isEmpty());
        QVERIFY(waitFor([&] { return records(db).size() == 1; }, 5000));
        const QList<Record> rows = records(db);
        QCOMPARE(rows.at(0).url, played.at(0).url);
        QVERIFY2(rows.at(0).id > highestId, qPrintable(describe(rows)));
    }
    QCOMPARE(program->state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestEndToEndHistory)
#include "tst_e2e_history.moc"
