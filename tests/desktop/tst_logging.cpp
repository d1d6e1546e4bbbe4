// SPDX-License-Identifier: GPL-3.0-or-later
// What TARNVIEW_LOG turns on, and how the bundled service's repeated lines
// are kept out of the terminal.
#include "base/logging.h"

#include <QTest>

using namespace tarnview;

// Checks how a setting text turns into Qt logging rules and how RepeatedLineFilter thins out a
// stream of output. The first two tests are plain tables of text against result. The filter tests
// feed chunks together with times of their own choosing, so nothing has to wait for a real clock,
// and compare what feed() gives back.
class TestLogging : public QObject {
    Q_OBJECT
private slots:
    void rules_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("rules");
        const QString quietEngine = QStringLiteral("qt.webenginecontext.info=false");
        QTest::newRow("unset: the engine's report off") << QString() << quietEngine;
        QTest::newRow("one area") << QStringLiteral("playback")
                                  << quietEngine + QStringLiteral("\ntarnview.playback.debug=true");
        // Names are trimmed and lowered, and the rules keep the order of the setting.
        QTest::newRow("two areas, spaces and case")
            << QStringLiteral(" Net , shell") << quietEngine + QStringLiteral("\ntarnview.net.debug=true\ntarnview.shell.debug=true");
        QTest::newRow("engine: its report on") << QStringLiteral("engine") << QString();
        // Naming the engine drops the rule that silences it, and no empty line is left in its
        // place.
        QTest::newRow("engine beside an area") << QStringLiteral("engine,net") << QStringLiteral("tarnview.net.debug=true");
        QTest::newRow("all") << QStringLiteral("all") << QStringLiteral("tarnview.*.debug=true");
    }

    void rules()
    {
        QFETCH(QString, setting);
        QFETCH(QString, rules);
        QCOMPARE(LogRulesFor(setting), rules);
    }

    void settingNames_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("service");
        QTest::newRow("unset") << QString() << false;
        QTest::newRow("service") << QStringLiteral("net,Service") << true;
        QTest::newRow("all") << QStringLiteral("all") << true;
        // Names are compared whole: "services" does not switch on "service".
        QTest::newRow("a longer name") << QStringLiteral("services") << false;
    }

    void settingNames()
    {
        QFETCH(QString, setting);
        QFETCH(bool, service);
        QCOMPARE(LogSettingNames(setting, u"service"), service);
    }

    // Chunks as a pipe delivers them, at steady-clock times, and what is
    // written after each.
    void repeatedLines_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QList<qint64>>("times");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("distinct lines pass") << QList<QByteArray>{"a\nb\n"} << QList<qint64>{0} << QByteArray("a\nb\n");
        QTest::newRow("a repeat within the quiet time goes")
            << QList<QByteArray>{"w: 404\n", "w: 404\nw: 404\n", "other\n"} << QList<qint64>{0, 10, 20}
            << QByteArray("w: 404\nother\n");
        // The quiet time counts from the last line written, not the last one seen: 999 is dropped
        // and yet 1000 passes, being 1000 after the first.
        QTest::newRow("the same line again after the quiet time")
            << QList<QByteArray>{"w\n", "w\n", "w\n"} << QList<qint64>{0, 999, 1000} << QByteArray("w\nw\n");
        // Joined, the pieces give "half" twice, and the second is a repeat.
        QTest::newRow("a line split across chunks")
            << QList<QByteArray>{"hal", "f\nhalf\n"} << QList<qint64>{0, 1} << QByteArray("half\n");
        // "not yet" has no line end and is held back.
        QTest::newRow("an unfinished line waits") << QList<QByteArray>{"done\nnot yet"} << QList<qint64>{0}
                                                  << QByteArray("done\n");
    }

    void repeatedLines()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QList<qint64>, times);
        QFETCH(QByteArray, written);
        RepeatedLineFilter filter(1000);
        QByteArray out;
        for (qsizetype i = 0; i < chunks.size(); ++i)
            out += filter.feed(chunks.at(i), times.at(i));
        QCOMPARE(out, written);
    }

    // However many distinct lines come, the filter keeps passing new ones
    // and remembers a bounded number.
    void manyDistinctLines()
    {
        // All lines come at time 0, inside one quiet time, so none is forgotten merely through
        // age.
        RepeatedLineFilter filter(1000);
        QByteArray out;
        for (int i = 0; i < 5000; ++i)
            out += filter.feed(QByteArray::number(i) + '\n', 0);
        QCOMPARE(out.count('\n'), 5000);
        QCOMPARE(filter.feed("4999\n", 1), QByteArray()); // the newest is still known
    }

    void longLineWithoutEnd()
    {
        RepeatedLineFilter filter;
        const QByteArray chunk(100 * 1024, 'x');
        // 102400 bytes without a line end come out at once and are not held back like a short
        // unfinished line, which keeps the buffer from growing without limit.
        QCOMPARE(filter.feed(chunk, 0), chunk);
    }
};

// No application object is needed, as nothing here uses events.
QTEST_APPLESS_MAIN(TestLogging)
#include "tst_logging.moc"
