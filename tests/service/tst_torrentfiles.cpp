// SPDX-License-Identifier: GPL-3.0-or-later
// Which files of a torrent its listing offers, in which order, and which of them the player
// can switch to: the film first, each entry with its own index.
#include "torrentfiles.h"

#include <QTest>

#include <vector>

using Files = std::vector<tnsvc::TorrentFileEntry>;
// Makes the vector type known to Qt's meta-type system, through which table columns and QFETCH
// pass their values.
Q_DECLARE_METATYPE(Files)

namespace {

// A torrent's files in its own order, indices counted from 0; `pad` marks pad files.
struct F {
    const char *path;
    std::int64_t size;
    bool pad = false;
};

// The index is read from out.size() before the entry goes in, so three files get 0, 1 and 2. Pad
// files take an index too, so leaving one out of a listing leaves a gap in the numbers.
Files Torrent(std::initializer_list<F> files)
{
    Files out;
    for (const F &f : files)
        out.push_back({static_cast<int>(out.size()), f.path, f.size, f.pad});
    return out;
}

// Keeps the listing's order, so a single comparison checks both which files were chosen and how
// they were sorted.
QList<int> Indices(const Files &files)
{
    QList<int> out;
    for (const auto &f : files)
        out << f.index;
    return out;
}

} // namespace

// Each _data slot fills a table of torrents and expected indices, and QTest runs the slot of the
// same name once per row.
class TestTorrentFiles : public QObject {
    Q_OBJECT

private slots:
    void listedFiles_data();
    void listedFiles();
    void playableListedFiles_data();
    void playableListedFiles();
};

void TestTorrentFiles::listedFiles_data()
{
    QTest::addColumn<Files>("files");
    QTest::addColumn<QList<int>>("listed");

    constexpr std::int64_t MB = 1024 * 1024;
    QTest::newRow("folder of a film with its readme and subtitles")
        << Torrent({{"Film/Readme.txt", 900}, {"Film/Film.ass", 40000}, {"Film/Film.mkv", 700 * MB}, {"Film/Film.srt", 30000}})
        << QList<int>{2};
    // Sizes 10, 30 and 20 MB sort to 1, 2, 0; the indices still point into the torrent, not into
    // the listing.
    QTest::newRow("videos largest first with their own indices")
        << Torrent({{"S/ep1.mp4", 10 * MB}, {"S/ep2.mkv", 30 * MB}, {"S/ep3.webm", 20 * MB}}) << QList<int>{1, 2, 0};
    // The 6 MB file leads, then the two 5 MB files stay as 0, 1 although a.mp4 would come first by
    // name. The sort by size has to be stable.
    QTest::newRow("equal sizes keep the torrent's order")
        << Torrent({{"S/b.mp4", 5 * MB}, {"S/a.mp4", 5 * MB}, {"S/c.mp4", 6 * MB}}) << QList<int>{2, 0, 1};
    // The 9 MB audio file is larger than the 8 MB film and still stays out: kind is decided before
    // size.
    QTest::newRow("pictures, audio and pads beside a video stay out")
        << Torrent({{"F/cover.jpg", 3 * MB}, {"F/pad0", 100, true}, {"F/theme.mp3", 9 * MB}, {"F/film.mp4", 8 * MB}})
        << QList<int>{3};
    QTest::newRow("kinds the service converts")
        << Torrent({{"F/old.rmvb", 300 * MB}, {"F/cover.png", MB}, {"F/film.avi", 700 * MB}, {"F/clip.ts", 50 * MB}})
        << QList<int>{2, 0, 3};
    QTest::newRow("extensions in capitals")
        << Torrent({{"F/NOTES.TXT", 10}, {"F/FILM.MKV", 50 * MB}}) << QList<int>{1};
    // Only the end of the name counts, and "mp4" without a dot is no extension.
    QTest::newRow("names that only contain a video extension")
        << Torrent({{"F/film.mkv.txt", 10 * MB}, {"F/mp4", 20 * MB}, {"F/film.mp4.part", 30 * MB}, {"F/clip.mov", MB}})
        << QList<int>{3};

    // The word may be a folder, a part between dots or after a hyphen, or the whole base name, in
    // either case.
    QTest::newRow("sample clips beside a larger film stay out")
        << Torrent({{"Film/Sample/film.mkv", 40 * MB},
                    {"Film/film.sample.mkv", 30 * MB},
                    {"Film/film-SAMPLE.mp4", 20 * MB},
                    {"Film/sample.mp4", 10 * MB},
                    {"Film/film.mkv", 900 * MB}})
        << QList<int>{4};
    QTest::newRow("samples and sampler are words of their own")
        << Torrent({{"F/Samples of Life.mkv", 10 * MB}, {"F/sampler.mp4", 20 * MB}, {"F/film.mkv", 30 * MB}})
        << QList<int>{2, 1, 0};
    // Being called a sample is not enough to be dropped: at 20 MB against 10 MB it even leads the
    // list.
    QTest::newRow("a sample larger than every film stays")
        << Torrent({{"F/film.mp4", 10 * MB}, {"F/sample.mp4", 20 * MB}}) << QList<int>{1, 0};
    QTest::newRow("a torrent of samples only")
        << Torrent({{"F/a-sample.mp4", 10 * MB}, {"F/b-sample.mp4", 20 * MB}}) << QList<int>{1, 0};

    // Without a video the size order is dropped as well: 3, 30 and 9 MB stay 0, 1, 3.
    QTest::newRow("no video: every file but pads, in the torrent's order")
        << Torrent({{"A/cover.jpg", 3 * MB}, {"A/01.flac", 30 * MB}, {"A/pad", 10, true}, {"A/02.mp3", 9 * MB}})
        << QList<int>{0, 1, 3};
    QTest::newRow("an empty video file is no video")
        << Torrent({{"F/read.me", 10}, {"F/empty.mp4", 0}}) << QList<int>{0, 1};
    QTest::newRow("one-file torrent") << Torrent({{"film.mp4", 40000}}) << QList<int>{0};
    QTest::newRow("no files") << Files{} << QList<int>{};
}

void TestTorrentFiles::listedFiles()
{
    QFETCH(Files, files);
    QFETCH(QList<int>, listed);
    const Files result = tnsvc::ListedFiles(files);
    // Checked first because a mismatch ends the test here, before the loop uses the indices to
    // look into the source vector.
    QCOMPARE(Indices(result), listed);
    // Each entry is the torrent's own, unchanged.
    for (const auto &f : result) {
        QCOMPARE(QString::fromStdString(f.path), QString::fromStdString(files[static_cast<std::size_t>(f.index)].path));
        QCOMPARE(f.size, files[static_cast<std::size_t>(f.index)].size);
    }
}

void TestTorrentFiles::playableListedFiles_data()
{
    QTest::addColumn<Files>("files");
    QTest::addColumn<QList<int>>("playable");

    QTest::newRow("a torrent with videos: its listing")
        << Torrent({{"S/notes.txt", 10}, {"S/ep1.mp4", 20}, {"S/ep2.mp4", 30}}) << QList<int>{2, 1};
    // The empty audio file is left out, and the larger 01.ogg does not move ahead of 02.mp3.
    QTest::newRow("an album: its audio files in the torrent's order")
        << Torrent({{"A/cover.jpg", 3000}, {"A/02.mp3", 20}, {"A/01.ogg", 30}, {"A/empty.mp3", 0}}) << QList<int>{1, 2};
    // A listing without videos falls back to every file but pads; the playable list has no such
    // fallback and stays empty.
    QTest::newRow("nothing to play") << Torrent({{"D/setup.exe", 10}, {"D/read.me", 20}}) << QList<int>{};
}

void TestTorrentFiles::playableListedFiles()
{
    QFETCH(Files, files);
    QFETCH(QList<int>, playable);
    QCOMPARE(Indices(tnsvc::PlayableListedFiles(files)), playable);
}

QTEST_APPLESS_MAIN(TestTorrentFiles)
#include "tst_torrentfiles.moc"
