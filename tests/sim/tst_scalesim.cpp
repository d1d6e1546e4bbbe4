// SPDX-License-Identifier: GPL-3.0-or-later
// The model behind docs/scale.md: its figures are only worth planning on if its bookkeeping holds,
// so these cases pin down the properties that a wrong queue, cache or byte count would break.
#include "scalemodel.h"

#include <QTest>

using scalesim::Figures;
using scalesim::Params;
using scalesim::Simulate;

namespace {

constexpr double kMinuteGiB = 5e6 / 8 * 60 / (1024.0 * 1024 * 1024); // a viewed minute at 5 Mbit/s

Params Small()
{
    Params p;
    p.users = 400;
    p.catalogue = 300;
    p.jobSlots = 6;
    p.seed = 7;
    return p;
}

} // namespace

class TestScaleSim : public QObject {
    Q_OBJECT

private slots:
    void bytesAddUp_data()
    {
        QTest::addColumn<double>("convertShare");
        QTest::addColumn<int>("jobSlots");
        QTest::addColumn<double>("storeGiB");
        QTest::newRow("mixed") << 0.55 << 6 << 2048.0;
        QTest::newRow("all converted, one slot") << 1.0 << 1 << 2048.0;
        QTest::newRow("all direct") << 0.0 << 6 << 2048.0;
        QTest::newRow("tiny store") << 1.0 << 6 << 0.5;
    }
    void bytesAddUp()
    {
        QFETCH(double, convertShare);
        QFETCH(int, jobSlots);
        QFETCH(double, storeGiB);
        Params p = Small();
        p.convertShare = convertShare;
        p.jobSlots = jobSlots;
        p.storeGiB = storeGiB;
        const Figures f = Simulate(p);
        QCOMPARE(f.sessions, 480);
        QVERIFY(f.minutesWatched > 0);
        // The CDN sends every watched minute; the origin only what the edge did not hold.
        QVERIFY(qAbs(f.egressGiB - double(f.minutesWatched) * kMinuteGiB) < 1e-6 * f.egressGiB);
        QVERIFY(f.originGiB <= f.egressGiB);
        // A source minute is fetched once however many watch it.
        QVERIFY(f.fetchGiB <= f.naiveFetchGiB);
        QVERIFY(f.convertedMinutesFromStore <= f.convertedMinutesWatched);
        QVERIFY(f.peakJobs <= jobSlots);
        if (convertShare == 0) {
            QCOMPARE(f.minutesConverted, 0);
            QCOMPARE(f.peakJobs, 0);
            QCOMPARE(f.convertedMinutesWatched, 0);
        } else {
            QVERIFY(f.minutesConverted > 0);
            // Nothing is watched converted that no job made.
            QVERIFY(f.convertedMinutesWatched > 0);
        }
    }

    // One film watched by everyone through a day is converted once: later viewers play from the
    // store, and the job work is one film's length however many watch it.
    void oneFilmIsConvertedOnce()
    {
        Params p = Small();
        p.catalogue = 1;
        p.convertShare = 1;
        p.minFilmMinutes = p.maxFilmMinutes = 90;
        p.users = 200;
        const Figures f = Simulate(p);
        QVERIFY2(f.minutesConverted <= 90, qPrintable(QString::number(f.minutesConverted)));
        QVERIFY2(f.StoreHitRate() > 0.9, qPrintable(QString::number(f.StoreHitRate())));
        QCOMPARE(f.stallMinutes, 0);
    }

    // Viewers who all press Play in the same minute share the film's one job: nothing waits and
    // nothing comes from the store (it was converted for them, not before them).
    void simultaneousViewersShareOneJob()
    {
        Params p = Small();
        p.catalogue = 1;
        p.convertShare = 1;
        p.allStartAt = 0;
        p.jobSlots = 1;
        const Figures f = Simulate(p);
        QCOMPARE(f.peakJobs, 1);
        QCOMPARE(f.peakQueue, 0);
        QCOMPARE(f.startWaitMax, 0.0);
        QCOMPARE(f.convertedMinutesFromStore, 0);
        QCOMPARE(f.stallMinutes, 0);
    }

    // With fewer slots than films wanted at once, Play waits in the queue; with enough, never.
    void slotsDecideTheWait_data()
    {
        QTest::addColumn<int>("jobSlots");
        QTest::addColumn<bool>("waits");
        QTest::newRow("one slot") << 1 << true;
        QTest::newRow("a slot for every film") << 400 << false;
    }
    void slotsDecideTheWait()
    {
        QFETCH(int, jobSlots);
        QFETCH(bool, waits);
        Params p = Small();
        p.catalogue = 400;
        p.zipf = 0; // every film as likely: as many distinct films as viewers
        p.convertShare = 1;
        p.allStartAt = 0;
        p.users = 40;
        p.jobSlots = jobSlots;
        const Figures f = Simulate(p);
        QVERIFY(f.peakJobs <= jobSlots);
        QCOMPARE(f.startWaitMax > 0, waits);
        QCOMPARE(f.peakQueue > 1, waits);
    }

    // A store too small for the films being watched forgets segments, and they are converted again.
    void smallStoreConvertsAgain()
    {
        Params big = Small();
        big.convertShare = 1;
        Params tiny = big;
        tiny.storeGiB = 0.2;
        const Figures a = Simulate(big);
        const Figures b = Simulate(tiny);
        QCOMPARE(a.storeEvictedGiB, 0.0);
        QVERIFY(b.storeEvictedGiB > 0);
        QVERIFY(b.minutesConverted > a.minutesConverted);
        QVERIFY(b.StoreHitRate() < a.StoreHitRate());
    }

    // More skew means more viewers on the same films, so more of the watching comes from the store.
    void popularityRaisesTheHitRate()
    {
        Params flat = Small();
        flat.convertShare = 1;
        flat.zipf = 0;
        Params skewed = flat;
        skewed.zipf = 1.2;
        QVERIFY(Simulate(skewed).StoreHitRate() > Simulate(flat).StoreHitRate());
    }
};

QTEST_APPLESS_MAIN(TestScaleSim)
#include "tst_scalesim.moc"
