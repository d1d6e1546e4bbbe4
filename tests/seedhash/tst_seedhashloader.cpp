// SPDX-License-Identifier: GPL-3.0-or-later
// The program's loader of libseedhash.so: the hash lands in our own input box
// without a deadlock and can be undone; a missing or foreign library is
// reported once and leaves the box alone.
#include "playback/ui/seedhashloader.h"
#include "shell/ui/controlhandles.h"
#include "shell/ui/messagebox.h"

#include <QCryptographicHash>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Bencode spelled out by hand: each string carries its byte count, so the 20 before the last colon
// has to match the QByteArray(20, 'd') behind it. The expected hash is taken over exactly these
// bytes, from the opening d to the closing e.
const QByteArray kInfo = "d6:lengthi9e4:name3:abc12:piece lengthi16384e6:pieces20:" + QByteArray(20, 'd') + "e";
}

class TestSeedHashLoader : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void fillsOwnBox();
    void unusableLibraryToldOnce_data();
    void unusableLibraryToldOnce();

private:
    QList<tarnview::MessageRequest> m_messages;
};

void TestSeedHashLoader::init()
{
    m_messages.clear();
    // The answer comes back at once, so no test waits for a click. Qt Test runs init() before each
    // data row too, so every row starts with an empty list.
    tarnview::SetMessageHandler([this](const tarnview::MessageRequest &r) {
        m_messages.append(r);
        return int(tarnview::MsgOk);
    });
}

// The installed handler holds this, so it is taken out again after each test, before the object
// can go away.
void TestSeedHashLoader::cleanup() { tarnview::SetMessageHandler({}); }

void TestSeedHashLoader::fillsOwnBox()
{
    QTemporaryDir dir;
    const QString torrent = dir.filePath(QStringLiteral(u"电影.torrent"));
    {
        // The inner block closes the file, which puts its buffered bytes on disk before the
        // library reads it.
        QFile f(torrent);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("d4:info" + kInfo + "e");
    }
    QLineEdit box;
    box.setText(QStringLiteral(u"请输入"));
    const tnw_handle handle = tarnview::RegisterLineEdit(&box, 0);
    QVERIFY(handle > 0);

    tarnview::SeedHashLibrary library(QStringLiteral(TARNVIEW_BIN_DIR), nullptr);
    QVERIFY(library.readBTHash(handle, torrent));
    // The box gets upper-case hex, while toHex() gives lower-case, hence toUpper().
    const QString expected =
        QString::fromLatin1(QCryptographicHash::hash(kInfo, QCryptographicHash::Sha1).toHex().toUpper());
    QCOMPARE(box.text(), expected);
    // A single undo has to bring the old text back. QLineEdit::setText() would clear the undo
    // history, so the hash must arrive as an ordinary edit.
    box.undo();
    QCOMPARE(box.text(), QStringLiteral(u"请输入"));

    // True means only that the library was there and was called. An unreadable torrent shows up as
    // an emptied box, without a message.
    QVERIFY(library.readBTHash(handle, dir.filePath(QStringLiteral("missing.torrent"))));
    QCOMPARE(box.text(), QString());
    QVERIFY(m_messages.isEmpty());
}

void TestSeedHashLoader::unusableLibraryToldOnce_data()
{
    QTest::addColumn<bool>("foreignLibrary");
    QTest::newRow("missing") << false;
    QTest::newRow("without ReadBTHash") << true;
}

void TestSeedHashLoader::unusableLibraryToldOnce()
{
    QFETCH(bool, foreignLibrary);
    QTemporaryDir folder;
    // A real shared library under the expected file name, so that loading works and the lookup of
    // ReadBTHash is what fails.
    if (foreignLibrary)
        QVERIFY(QFile::copy(QStringLiteral(TARNVIEW_BIN_DIR "/libtnwin.so"), folder.filePath(QStringLiteral("libseedhash.so"))));

    QLineEdit box;
    box.setText(QStringLiteral("keep me"));
    const tnw_handle handle = tarnview::RegisterLineEdit(&box, 0);
    tarnview::SeedHashLibrary library(folder.path(), &box);
    QVERIFY(!library.readBTHash(handle, QStringLiteral("/nonexistent.torrent")));
    // The second call on the same object must fail again without adding to the one message counted
    // below.
    QVERIFY(!library.readBTHash(handle, QStringLiteral("/nonexistent.torrent")));

    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.first().title, QStringLiteral(u"错误"));
    QCOMPARE(m_messages.first().style, 16);
    QVERIFY(m_messages.first().text.contains(QStringLiteral("libseedhash.so")));
    QCOMPARE(box.text(), QStringLiteral("keep me"));
}

QTEST_MAIN(TestSeedHashLoader)
#include "tst_seedhashloader.moc"
