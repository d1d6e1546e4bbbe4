// SPDX-License-Identifier: GPL-3.0-or-later
// The bencode reader: the info span and hash of well-formed torrents, and
// clean rejection of everything else. Expected hashes are computed here, over
// the info bytes this test wrote itself.
#include "torrentreader.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTest>

namespace {

// The count is in bytes, not characters: str("info") gives 4:info, and a two-character Chinese
// comment in UTF-8 gives 6: and six bytes. Data with NUL bytes must come as a sized QByteArray,
// since a plain literal ends at its first NUL.
QByteArray str(const QByteArray &s) { return QByteArray::number(s.size()) + ':' + s; }
QByteArray num(qint64 v) { return 'i' + QByteArray::number(v) + 'e'; }

// A torrent assembled from pieces: `before` + "4:info" + info + `after`.
struct Built {
    QByteArray file;
    // A copy of what went in, so that the expected span and hash never depend on the reader under
    // test.
    QByteArray info;
};

// Both before and after must be whole key and value pairs, already encoded; nothing here checks
// them. With info "de" and an empty before, the file is d4:infodee.
Built torrent(const QByteArray &info, const QByteArray &before = str("announce") + str("http://127.0.0.1/a"),
              const QByteArray &after = QByteArray())
{
    return {'d' + before + str("info") + info + after + 'e', info};
}

QByteArray sha1Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex();
}

// The numbers agree with each other: 1048576 bytes in pieces of 262144 make 4 pieces, and 4 SHA-1
// hashes of 20 bytes make the 80 bytes of "pieces".
QByteArray singleFileInfo()
{
    return 'd' + str("length") + num(1048576) + str("name") + str("movie.mp4") + str("piece length") + num(262144) +
           str("pieces") + str(QByteArray(80, '\x11')) + 'e';
}

} // namespace

// Each _data function builds complete torrents in memory, and the function of the same name runs
// once per row. Both sides go through FindInfoSpan() first and InfoHashOf() second, so a wrong
// span is seen before it turns into a wrong hash.
class TestTorrentReader : public QObject {
    Q_OBJECT
private slots:
    void validTorrents_data();
    void validTorrents();
    void rejected_data();
    void rejected();
    void largeTorrent();
    void randomBytesNeverCrash();
};

void TestTorrentReader::validTorrents_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("info");

    Built single = torrent(singleFileInfo());
    QTest::newRow("single file") << single.file << single.info;

    QByteArray files = 'l' + QByteArray('d' + str("length") + num(10) + str("path") + 'l' + str("a") + str("1.mkv") +
                                        'e' + 'e') +
                       QByteArray('d' + str("length") + num(0) + str("path") + 'l' + str("2.srt") + 'e' + 'e') + 'e';
    // The files hold 10 + 0 bytes, which is one piece and so one 20-byte hash. That hash is all
    // NUL bytes, which must not end the reading early.
    QByteArray multiInfo = 'd' + str("files") + files + str("name") + str("folder") + str("piece length") +
                           num(16384) + str("pieces") + str(QByteArray(20, '\0')) + 'e';
    Built multi = torrent(multiInfo);
    QTest::newRow("multi file") << multi.file << multi.info;

    // Keys out of order and a "private" flag: the hash is over the bytes as they stand.
    QByteArray unsortedInfo = 'd' + str("pieces") + str(QByteArray(20, 'p')) + str("name") + str("z") +
                              str("private") + num(1) + str("length") + num(5) + str("piece length") +
                              num(16384) + 'e';
    Built unsorted = torrent(unsortedInfo);
    QTest::newRow("info keys unsorted") << unsorted.file << unsorted.info;

    // Values of every kind stand on both sides of info and have to be skipped whole: a list in a
    // list before it, and after it a dictionary whose list holds 1 and -2.
    Built extra = torrent(singleFileInfo(),
                          str("announce-list") + "ll" + str("http://127.0.0.1/b") + "ee" + str("comment") +
                              str("\xe4\xb8\xad\xe6\x96\x87") + str("creation date") + num(1700000000),
                          str("url-list") + 'l' + str("http://127.0.0.1/w") + 'e' + str("zz") + "d1:ali1ei-2eee");
    QTest::newRow("extra top-level keys around info") << extra.file << extra.info;

    // With nothing before the key, the info value starts at offset 7, right after d4:info.
    Built infoFirst = torrent(singleFileInfo(), QByteArray(), str("announce") + str("x"));
    QTest::newRow("info first") << infoFirst.file << infoFirst.info;

    // A top-level value that merely contains the bytes "4:info" must not confuse the reader.
    Built decoy = torrent(singleFileInfo(), str("comment") + str("4:infod1:a1:be") + str("d") + "d4:infoi1ee");
    // The first look-alike is inside a string value, the second is a true info key, but one level
    // down in the dictionary under "d". A plain search for the bytes would stop at either of them.
    QTest::newRow("info look-alikes before the real key") << decoy.file << decoy.info;

    // The empty string is a legal key here: str("") gives 0: and the file's length and root hang
    // below it. Both the hybrid and the v2 torrent use this tree.
    QByteArray tree = 'd' + str("movie.mp4") + 'd' + str("") + 'd' + str("length") + num(1048576) +
                      str("pieces root") + str(QByteArray(32, '\x22')) + 'e' + 'e' + 'e';
    QByteArray hybridInfo = 'd' + str("file tree") + tree + str("length") + num(1048576) + str("meta version") +
                            num(2) + str("name") + str("movie.mp4") + str("piece length") + num(262144) +
                            str("pieces") + str(QByteArray(80, '\x11')) + 'e';
    // The piece layers stand outside info and so outside the hash. They hold 128 bytes, one
    // 32-byte hash for each of the 4 pieces.
    Built hybrid = torrent(hybridInfo, str("announce") + str("x"),
                           str("piece layers") + 'd' + str(QByteArray(32, '\x22')) + str(QByteArray(128, '\x33')) + 'e');
    QTest::newRow("hybrid v1+v2") << hybrid.file << hybrid.info;

    QByteArray v2Info = 'd' + str("file tree") + tree + str("meta version") + num(2) + str("name") + str("movie.mp4") +
                        str("piece length") + num(262144) + 'e';
    Built v2 = torrent(v2Info);
    QTest::newRow("v2 only (SHA-1 of its info dictionary)") << v2.file << v2.info;

    // The shortest info there can be: a span of two bytes, d and e.
    Built emptyInfo = torrent("de");
    QTest::newRow("empty info dictionary") << emptyInfo.file << emptyInfo.info;

    // The outer dictionary, info and 200 lists make 202 open levels. Lowering seedhash::kMaxDepth
    // below that makes this row fail.
    QByteArray deep = 'd' + str("x") + QByteArray(200, 'l') + QByteArray(200, 'e') + 'e';
    Built nested = torrent(deep);
    QTest::newRow("deep but allowed nesting") << nested.file << nested.info;

    // Every byte value once, among them NUL, digits, the colon and e. A reader that looked for
    // delimiters instead of counting off the declared length would end the string too soon.
    QByteArray binary;
    for (int i = 0; i < 256; ++i)
        binary.append(char(i));
    Built bin = torrent('d' + str("pieces") + str(binary) + str("name") + str("e:d") + 'e');
    QTest::newRow("binary and delimiter bytes inside strings") << bin.file << bin.info;

    // Files that end in a line end or blanks are read; the hash stays over
    // the info bytes alone.
    const Built plain = torrent(singleFileInfo());
    QTest::newRow("trailing line feed") << plain.file + '\n' << plain.info;
    QTest::newRow("trailing CR LF") << plain.file + "\r\n" << plain.info;
    QTest::newRow("every ASCII blank, repeated") << plain.file + " \t\n\v\f\r \n\n" << plain.info;
}

void TestTorrentReader::validTorrents()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, info);

    // toStdString() copies by size, so NUL bytes inside the torrent reach the reader.
    seedhash::InfoSpan span = seedhash::FindInfoSpan(file.toStdString());
    QVERIFY2(span.ok(), seedhash::ErrorText(span.error));
    QCOMPARE(file.mid(qsizetype(span.offset), qsizetype(span.length)), info);

    std::string error;
    const std::string hash = seedhash::InfoHashOf(file.toStdString(), &error);
    QCOMPARE(QByteArray::fromStdString(hash), sha1Hex(info));
}

void TestTorrentReader::rejected_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("error");
    using E = seedhash::ReadError;

    const QByteArray good = torrent(singleFileInfo()).file;
    QTest::newRow("empty file") << QByteArray() << int(E::Empty);
    QTest::newRow("text file") << QByteArray("hello, world\n") << int(E::NotADictionary);
    QTest::newRow("top level is a list") << QByteArray("l4:infoe") << int(E::NotADictionary);
    // The cuts fall at different depths. 1 leaves only the d, 7 ends inside the key "announce", 30
    // is two bytes short of the end of its value. The last two drop the closing e of info and of
    // the file, so even a complete info counts for nothing while the outer dictionary is open.
    for (int cut : {1, 7, 30, int(good.size()) / 2, int(good.size()) - 2, int(good.size()) - 1})
        QTest::addRow("truncated to %d bytes", cut) << good.left(cut) << int(E::Truncated);
    // Blanks are allowed only behind the document; the first byte has to be d.
    QTest::newRow("leading line feed") << '\n' + good << int(E::NotADictionary);
    QTest::newRow("second document after the first") << good + good << int(E::TrailingData);
    QTest::newRow("second document after a line end") << good + '\n' + good << int(E::TrailingData);
    QTest::newRow("text after a line end") << good + "\n x" << int(E::TrailingData);
    QTest::newRow("trailing NUL") << good + '\0' << int(E::TrailingData);
    // The size is given because the literal would otherwise end before its NUL.
    QTest::newRow("trailing NUL after a line end") << good + QByteArray("\n\0", 2) << int(E::TrailingData);
    QTest::newRow("trailing file separator (not ASCII white space)") << good + '\x1c' << int(E::TrailingData);
    QTest::newRow("trailing no-break space") << good + "\xc2\xa0" << int(E::TrailingData);
    QTest::newRow("no info") << QByteArray('d' + str("announce") + str("x") + 'e') << int(E::NoInfo);
    QTest::newRow("info only nested") << QByteArray('d' + str("a") + 'd' + str("info") + "dee" + 'e')
                                      << int(E::NoInfo);
    QTest::newRow("info is a string") << QByteArray('d' + str("info") + str("abc") + 'e') << int(E::InfoNotDictionary);
    QTest::newRow("info is a list") << QByteArray('d' + str("info") + "le" + 'e') << int(E::InfoNotDictionary);
    // Refused even though both values are the same, so the reader never has to choose between a
    // first and a last one.
    QTest::newRow("two info keys") << QByteArray('d' + str("info") + "de" + str("info") + "de" + 'e')
                                   << int(E::DuplicateInfo);
    // The e stands where a value must begin. The input is not short, so this is BadSyntax and not
    // Truncated.
    QTest::newRow("key without value") << QByteArray('d' + str("info") + 'e') << int(E::BadSyntax);
    QTest::newRow("integer key") << QByteArray("di1e1:ae") << int(E::BadSyntax);
    QTest::newRow("list key") << QByteArray("dle1:ae") << int(E::BadSyntax);
    QTest::newRow("unknown byte") << QByteArray('d' + str("info") + "dx" + "ee") << int(E::BadSyntax);
    // An integer has just one valid spelling: 0 is i0e and 1 is i1e. This row and the next few
    // cover the spellings that a lenient number parser would let through.
    QTest::newRow("negative zero") << QByteArray('d' + str("info") + 'd' + str("a") + "i-0e" + "ee")
                                   << int(E::BadSyntax);
    QTest::newRow("leading zero integer") << QByteArray('d' + str("info") + 'd' + str("a") + "i01e" + "ee")
                                          << int(E::BadSyntax);
    QTest::newRow("empty integer") << QByteArray('d' + str("info") + 'd' + str("a") + "ie" + "ee")
                                   << int(E::BadSyntax);
    QTest::newRow("minus only") << QByteArray('d' + str("info") + 'd' + str("a") + "i-e" + "ee") << int(E::BadSyntax);
    QTest::newRow("integer with a letter") << QByteArray('d' + str("info") + 'd' + str("a") + "i1x2e" + "ee")
                                           << int(E::BadSyntax);
    QTest::newRow("leading zero length") << QByteArray('d' + str("info") + 'd' + "01:a" + "i1eee")
                                         << int(E::BadSyntax);
    QTest::newRow("length without colon") << QByteArray("d4info") << int(E::BadSyntax);
    // The number does not fit in 64 bits. It has to count as running past the end, and must not
    // wrap round to some small length that would fit.
    QTest::newRow("huge declared string length")
        << QByteArray('d' + str("info") + 'd' + str("pieces") + "99999999999999999999999999999:" + "abc" + "ee")
        << int(E::Truncated);
    // The string takes all five bytes that are left, the final e included, so the input ends with
    // both dictionaries still open.
    QTest::newRow("length just past the end") << QByteArray("d4:infod1:a5:abcde") << int(E::Truncated);
    // Properly closed, so depth alone is the reason to refuse it. Without a limit, a recursive
    // reader could run out of stack here.
    QTest::newRow("100 000 nested lists")
        << QByteArray('d' + str("info") + 'd' + str("a") + QByteArray(100000, 'l') + QByteArray(100000, 'e') + "ee")
        << int(E::TooDeep);
    // TooDeep rather than Truncated: the limit has to act on the way down, before the end of the
    // input is reached.
    QTest::newRow("100 000 open lists, never closed") << QByteArray('d' + str("x") + QByteArray(100000, 'l'))
                                                      << int(E::TooDeep);
    // The outer dictionary counts as a level as well, so kMaxDepth lists inside it make kMaxDepth
    // + 1.
    QTest::newRow("one level too deep")
        << QByteArray('d' + str("x") + QByteArray(seedhash::kMaxDepth, 'l') + QByteArray(seedhash::kMaxDepth, 'e') +
                      'e')
        << int(E::TooDeep);
}

void TestTorrentReader::rejected()
{
    QFETCH(QByteArray, file);
    QFETCH(int, error);

    seedhash::InfoSpan span = seedhash::FindInfoSpan(file.toStdString());
    QCOMPARE(int(span.error), error);
    // The offset may equal the size, for an error found at the very end, but may not lie beyond
    // it.
    QVERIFY(span.errorOffset <= size_t(file.size()));
    std::string message;
    // An empty string is the sign of failure, and it must come with a message for the user.
    QVERIFY(seedhash::InfoHashOf(file.toStdString(), &message).empty());
    QVERIFY(!message.empty());
}

void TestTorrentReader::largeTorrent()
{
    // About 50 MB: many files and a long pieces string.
    QByteArray files = "l";
    // An entry takes about 55 bytes, so 200000 of them give some 11 MB. With the 40 MB of pieces
    // that passes the 50,000,000 bytes checked below.
    for (int i = 0; i < 200000; ++i)
        files += 'd' + str("length") + num(1000003 + i) + str("path") + 'l' + str("season") +
                 str("episode-" + QByteArray::number(i) + ".mkv") + 'e' + 'e';
    files += 'e';
    QByteArray pieces(40 * 1000 * 1000, '\0');
    // Repeatable filler without a short period. 131 is odd, so 256 steps in a row run through all
    // byte values, delimiters included, and i >> 9 changes the pattern every 512 bytes.
    for (qsizetype i = 0; i < pieces.size(); ++i)
        pieces[i] = char((i * 131) ^ (i >> 9));
    QByteArray info = 'd' + str("files") + files + str("name") + str("big") + str("piece length") + num(4194304) +
                      str("pieces") + str(pieces) + 'e';
    Built big = torrent(info);
    QVERIFY(big.file.size() > 50 * 1000 * 1000);

    const std::string hash = seedhash::InfoHashOf(big.file.toStdString());
    QCOMPARE(QByteArray::fromStdString(hash), sha1Hex(info));
}

void TestTorrentReader::randomBytesNeverCrash()
{
    // Random input, plain and behind a valid-looking prefix: a clean answer,
    // never a crash or a span outside the input.
    QRandomGenerator rng(20261220);
    // The generator has a fixed seed, so every run gets the same 2000 inputs and a failing round
    // can be repeated.
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 1 to 599, as the upper bound is exclusive. The bytes can start
        // uninitialized because the loop writes each one.
        QByteArray bytes(qsizetype(rng.bounded(1, 600)), Qt::Uninitialized);
        for (char &c : bytes)
            c = char(rng.bounded(256));
        // Odd rounds start with d4:infod, so the random bytes are read inside an info dictionary.
        // Without it only about one input in 256 would get past its first byte.
        if (round % 2)
            bytes.prepend('d' + str("info") + 'd');
        seedhash::InfoSpan span = seedhash::FindInfoSpan(bytes.toStdString());
        // Being refused is a fine answer for random bytes. Only an accepted span is checked: it
        // must lie within the input and begin with d.
        if (span.ok()) {
            QVERIFY(span.offset + span.length <= size_t(bytes.size()));
            QCOMPARE(bytes.at(qsizetype(span.offset)), 'd');
        }
    }
}

QTEST_APPLESS_MAIN(TestTorrentReader)
#include "tst_torrentreader.moc"
