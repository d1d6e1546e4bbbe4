// SPDX-License-Identifier: GPL-3.0-or-later
// Handing a start over to a running copy, against a real second process.
#include "playback/ui/seedhashloader.h"
#include "shell/ui/messagebox.h"
#include "base/commandline.h"
#include "base/windowrecord.h"
#include "startup/handoff.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <limits>
#include <signal.h>
#include <unistd.h>

using namespace tarnview;

namespace {

// Checks the reading of command lines and window handles in tables of inputs, then hands starts
// over to a real helper process. Peer runs that helper and speaks a line protocol with it over its
// standard input and output, while HandOffToRunningInstance finds it through the handle in the
// settings store. initTestCase must come first: it points the environment at a private folder, and
// the processes started later inherit that. The store outlives the single tests, so a test that
// depends on the record starts a Peer or writes the record itself.
QByteArray BString(const QByteArray &s)
{
    // The prefix counts bytes, not characters: "a.mkv" becomes "5:a.mkv".
    return QByteArray::number(s.size()) + ':' + s;
}

// The handle as the store holds it, whatever the text.
void StoreRawFrmHwnd(const QString &text)
{
    // Goes round WriteFrmHwnd, which takes a number, so that text that is no handle can be stored
    // too.
    QSettings store(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("DOZUZE"));
    store.setValue(QStringLiteral("Nubix/FrmHwnd"), text);
    store.sync();
}

// A running copy: the helper process with its window.
class Peer {
public:
    // A failing QVERIFY returns from the test at once; the destructor still ends the helper then.
    ~Peer() { stop(); }

    // False when the helper does not start, stays silent for 15 seconds, opens with another line
    // than "ready", or reports no usable handle.
    bool start()
    {
        // Standard output carries the protocol alone; what the helper writes to standard error
        // shows up in the test's own output.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(HANDOFF_PEER_PATH), {});
        if (!m_process.waitForStarted(10000))
            return false;
        const QString line = nextLine(15000);
        // A timeout gives a null string, which fails this check as well.
        if (!line.startsWith(u"ready "))
            return false;
        // "ready 4097" gives 4097. toInt yields 0 for text that is no number, and 0 counts as
        // failure below.
        m_handle = line.mid(6).toInt();
        return m_handle != 0;
    }

    // The next line the peer writes, or a null string after `ms`.
    QString nextLine(int ms)
    {
        // One clock covers all the waiting, so output that trickles in without a line end cannot
        // stretch the limit.
        QElapsedTimer timer;
        timer.start();
        while (!m_process.canReadLine()) {
            const int left = ms - int(timer.elapsed());
            // The test for left <= 0 must come first, because a wait of -1 would mean no limit to
            // Qt. When the wait fails, perhaps because the helper ended, a complete line may still
            // be in the buffer and is returned.
            if (left <= 0 || !m_process.waitForReadyRead(left))
                return m_process.canReadLine() ? readLine() : QString();
        }
        return readLine();
    }

    // The first line starting with `prefix` (seen before or arriving within
    // `ms`); the others are kept for later questions.
    QString waitFor(const QString &prefix, int ms = 10000)
    {
        // Earlier lines are searched first, oldest first. A match is taken out, so one line never
        // answers two questions.
        for (qsizetype i = 0; i < m_seen.size(); ++i) {
            if (m_seen[i].startsWith(prefix))
                return m_seen.takeAt(i);
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            const QString line = nextLine(ms - int(timer.elapsed()));
            // Null means that time ran out or the helper ended; there is nothing more to wait for
            // in either case.
            if (line.isNull())
                break;
            if (line.startsWith(prefix))
                return line;
            // Kept in order of arrival: a "shown" that comes in while an answer is awaited is
            // found by a later waitFor() or sawLineStarting().
            m_seen << line;
        }
        return {};
    }

    // The helper repeats the question in front of its answer, so "visible" is answered by "visible
    // 0" or "visible 1". The blank added to the prefix keeps a longer word from matching.
    QString ask(const QByteArray &question)
    {
        m_process.write(question + '\n');
        return waitFor(QString::fromLatin1(question) + u' ');
    }

    // Looks only at lines already read and set aside, and reads nothing itself. Call ask() first:
    // the helper's output arrives in order, so whatever it wrote before that answer has been
    // collected by then.
    bool sawLineStarting(const QString &prefix) const
    {
        for (const QString &line : m_seen) {
            if (line.startsWith(prefix))
                return true;
        }
        return false;
    }

    // A helper stopped by hungCopy could not read "quit", so it is told to continue first.
    void stop()
    {
        // This return also guards the signal: processId() is 0 once the process has ended, and
        // kill() with 0 would signal the test's own process group.
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid(), SIGCONT);
        m_process.write("quit\n");
        // A helper that ignores "quit" for five seconds is killed; the second wait collects it
        // before the QProcess is destroyed.
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    pid_t pid() const { return static_cast<pid_t>(m_process.processId()); }
    tnw_handle handle() const { return m_handle; }
    QProcess &process() { return m_process; }

private:
    // Trimming removes the line end and also trailing blanks, so an answer needs some value after
    // its word to match the prefix in ask().
    QString readLine() { return QString::fromUtf8(m_process.readLine()).trimmed(); }

    QProcess m_process;
    // 0 until start() has read the "ready" line.
    tnw_handle m_handle = 0;
    // Lines that were read but matched no question so far.
    QStringList m_seen;
};

} // namespace

// Qt Test calls the slots in the order declared, and a slot ending in _data fills the table for
// the slot it is named after, which then runs once per row. If initTestCase fails, the tests after
// it are not run.
class TestHandoff : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void parseFrmHwnd_data();
    void parseFrmHwnd();
    void cleanCommandLine_data();
    void cleanCommandLine();
    void commandLineNames_data();
    void commandLineNames();
    void infoOptions_data();
    void infoOptions();
    void commandLineText();
    void frmHwndRoundTrip();

    void handsOverToRunningCopy_data();
    void handsOverToRunningCopy();
    void garbageRecord_data();
    void garbageRecord();
    void copyHasEnded_data();
    void copyHasEnded();
    void hungCopy();
    void hashReaderMissing();
    void infoOptionsPrintAndEnd_data();
    void infoOptionsPrintAndEnd();

private:
    // Holds the settings store, the torrent and the runtime folder, and is deleted with the test
    // object.
    QTemporaryDir m_dir;
    QString m_torrent;     // "Film A.TORRENT", with a space and an upper-case extension
    QByteArray m_infoHash; // hex SHA-1 of the info dictionary as written
    // Made in initTestCase and lent to each hand-over except the one in hashReaderMissing, which
    // brings its own.
    std::unique_ptr<SeedHashLibrary> m_seedhash;
};

void TestHandoff::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Before any QSettings use: the store lives in our private folder, and
    // the helper processes inherit it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("config"))));
    // The default lock path follows XDG_RUNTIME_DIR, so a lock taken under this environment lies
    // in the private folder and not beside that of a copy the user runs.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.path()));

    // A bencoded dictionary with its keys in sorted order. The file of 5 bytes fits in one piece
    // of 16384, so "pieces" holds a single 20-byte hash; the filler stands for no real data.
    const QByteArray info = "d6:lengthi5e4:name5:a.mkv12:piece lengthi16384e6:pieces20:"
        + QByteArray(20, 'p') + 'e';
    // The info bytes go in unchanged. Any difference from `info` would give the reader another
    // hash than the one computed below.
    const QByteArray torrent = "d8:announce" + BString("http://127.0.0.1:9/announce") + "4:info"
        + info + 'e';
    // Taken over the dictionary from its opening "d" to its closing "e", and written as 40
    // lower-case hex digits.
    m_infoHash = QCryptographicHash::hash(info, QCryptographicHash::Sha1).toHex();
    m_torrent = m_dir.filePath(QStringLiteral("Film A.TORRENT"));
    QFile f(m_torrent);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(torrent), torrent.size());
    f.close();

    m_seedhash = std::make_unique<SeedHashLibrary>(QStringLiteral(TARNVIEW_BIN_DIR), nullptr);
}

// Expected is the number for a decimal qint32 with optional blanks around it, and 0 for anything
// else, so 0 has to mean "no handle".
void TestHandoff::parseFrmHwnd_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint32>("handle");
    QTest::newRow("decimal") << u"305419777"_qs << qint32(305419777);
    QTest::newRow("negative") << u"-123456"_qs << qint32(-123456);
    QTest::newRow("blanks around") << u" 4097\t"_qs << qint32(4097);
    QTest::newRow("largest") << u"2147483647"_qs << std::numeric_limits<qint32>::max();
    QTest::newRow("smallest") << u"-2147483648"_qs << std::numeric_limits<qint32>::min();
    // 2147483648 is 2^31: it has to be refused, not wrapped round to -2147483648.
    QTest::newRow("one past largest") << u"2147483648"_qs << qint32(0);
    QTest::newRow("one past smallest") << u"-2147483649"_qs << qint32(0);
    QTest::newRow("far too long") << u"123456789012345678901234567890"_qs << qint32(0);
    QTest::newRow("empty") << QString() << qint32(0);
    QTest::newRow("trailing garbage") << u"12abc"_qs << qint32(0);
    QTest::newRow("letters") << u"abc"_qs << qint32(0);
    // A minus is the one sign that is accepted.
    QTest::newRow("plus sign") << u"+12"_qs << qint32(0);
    QTest::newRow("hex") << u"0x1001"_qs << qint32(0);
    QTest::newRow("minus only") << u"-"_qs << qint32(0);
    QTest::newRow("inner blank") << u"12 34"_qs << qint32(0);
    // These are digits to Unicode but not ASCII, and must not be read as 123.
    QTest::newRow("full-width digits") << u"１２３"_qs << qint32(0);
}

void TestHandoff::parseFrmHwnd()
{
    QFETCH(QString, text);
    QFETCH(qint32, handle);
    QCOMPARE(ParseFrmHwnd(text), handle);
}

void TestHandoff::cleanCommandLine_data()
{
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("cleaned");
    QTest::addColumn<bool>("torrent");
    QTest::newRow("quoted, upper-case extension")
        << u"\"/films/A.TORRENT\""_qs << u"/films/A.TORRENT"_qs << true;
    QTest::newRow("spaces outside quotes")
        << u"  \"/films/a b.torrent\"  "_qs << u"/films/a b.torrent"_qs << true;
    // Outer spaces are trimmed before the quotes go, so the space inside them survives. The text
    // then ends in a space rather than in the extension and counts as no torrent.
    QTest::newRow("space inside closing quote")
        << u"\"/films/a.torrent \""_qs << u"/films/a.torrent "_qs << false;
    QTest::newRow("quotes in the middle") << u"/fi\"lms/a.tor\"rent"_qs << u"/films/a.torrent"_qs
                                          << true;
    QTest::newRow("tab is not trimmed") << u"/films/a.torrent\t"_qs << u"/films/a.torrent\t"_qs
                                        << false;
    QTest::newRow("web address") << u"http://example.org/x"_qs << u"http://example.org/x"_qs
                                 << false;
    QTest::newRow("video file") << u"/films/a.mkv"_qs << u"/films/a.mkv"_qs << false;
    QTest::newRow("just the extension") << u".torrent"_qs << u".torrent"_qs << true;
    // Six characters against the eight of ".torrent": the comparison must not reach back before
    // the start of the text.
    QTest::newRow("shorter than the extension") << u"orrent"_qs << u"orrent"_qs << false;
    QTest::newRow("empty") << QString() << QString() << false;
}

void TestHandoff::cleanCommandLine()
{
    QFETCH(QString, commandLine);
    QFETCH(QString, cleaned);
    QFETCH(bool, torrent);
    QCOMPARE(CleanCommandLine(commandLine), cleaned);
    // The extension is looked for in the cleaned text, where no closing quote follows it any more.
    QCOMPARE(IsTorrentPath(CleanCommandLine(commandLine)), torrent);
}

// No row expects both a torrent and a magnet, and text that is neither gives two empty strings.
void TestHandoff::commandLineNames_data()
{
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("torrent");
    QTest::addColumn<QString>("magnet");
    const QString magnet = u"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a%20b"_qs;
    QTest::newRow("torrent path") << u"\"/films/A.TORRENT\""_qs << u"/films/A.TORRENT"_qs << QString();
    // The address comes back as it was given, with %20 still encoded; turning it into a path is
    // not this function's work.
    QTest::newRow("torrent as a file address") << u"file:///films/a%20b.torrent"_qs
                                               << u"file:///films/a%20b.torrent"_qs << QString();
    QTest::newRow("magnet link") << magnet << QString() << magnet;
    QTest::newRow("magnet link in quotes, spaces around") << u"  \""_qs + magnet + u"\" "_qs << QString() << magnet;
    // The scheme is recognised in any case, but the link is returned with its capitals.
    QTest::newRow("scheme in capitals") << u"MAGNET:?xt=urn:btih:ABC"_qs << QString()
                                        << u"MAGNET:?xt=urn:btih:ABC"_qs;
    // The start of the text decides: a magnet link ending in .torrent stays a magnet, and in the
    // next row "magnet:" further inside a path means nothing.
    QTest::newRow("magnet naming a .torrent") << u"magnet:?xt=urn:btih:abc&dn=x.torrent"_qs << QString()
                                              << u"magnet:?xt=urn:btih:abc&dn=x.torrent"_qs;
    QTest::newRow("file named after a magnet") << u"/films/magnet:x.torrent"_qs << u"/films/magnet:x.torrent"_qs
                                               << QString();
    QTest::newRow("web address") << u"http://example.org/x"_qs << QString() << QString();
    QTest::newRow("empty") << QString() << QString() << QString();
}

void TestHandoff::commandLineNames()
{
    QFETCH(QString, commandLine);
    QFETCH(QString, torrent);
    QFETCH(QString, magnet);
    QCOMPARE(TorrentOfCommandLine(commandLine), torrent);
    QCOMPARE(MagnetOfCommandLine(commandLine), magnet);
}

void TestHandoff::infoOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("option");
    // The enum values travel as int, which test tables and QCOMPARE handle without registering a
    // type.
    const int none = int(InfoOption::None);
    const int help = int(InfoOption::Help);
    const int version = int(InfoOption::Version);
    QTest::newRow("no arguments") << QStringList{u"tarnview"_qs} << none;
    QTest::newRow("--help") << QStringList{u"tarnview"_qs, u"--help"_qs} << help;
    QTest::newRow("-h") << QStringList{u"tarnview"_qs, u"-h"_qs} << help;
    QTest::newRow("--version") << QStringList{u"tarnview"_qs, u"--version"_qs} << version;
    QTest::newRow("-v") << QStringList{u"tarnview"_qs, u"-v"_qs} << version;
    QTest::newRow("after a torrent") << QStringList{u"tarnview"_qs, u"a.torrent"_qs, u"--version"_qs} << version;
    // The first option in the list decides, and an unknown one counts as such: "--bogus -h" is
    // refused, while "-h --bogus" prints the help.
    QTest::newRow("the first one wins") << QStringList{u"tarnview"_qs, u"-v"_qs, u"--help"_qs} << version;
    // The first entry is the program's own name and is never read as an option.
    QTest::newRow("program named like an option") << QStringList{u"--help"_qs} << none;
    const int unknown = int(InfoOption::Unknown);
    QTest::newRow("unknown option") << QStringList{u"tarnview"_qs, u"--helpme"_qs} << unknown;
    QTest::newRow("unknown short option") << QStringList{u"tarnview"_qs, u"-x"_qs} << unknown;
    QTest::newRow("unknown before help") << QStringList{u"tarnview"_qs, u"--bogus"_qs, u"-h"_qs} << unknown;
    QTest::newRow("help before unknown") << QStringList{u"tarnview"_qs, u"-h"_qs, u"--bogus"_qs} << help;
    QTest::newRow("lone minus is no option") << QStringList{u"tarnview"_qs, u"-"_qs} << none;
    // A minus matters only at the start of an argument, not inside a link or a path.
    QTest::newRow("magnet link") << QStringList{u"tarnview"_qs, u"magnet:?xt=urn:btih:-x"_qs} << none;
    QTest::newRow("inside a path") << QStringList{u"tarnview"_qs, u"/films/--help.torrent"_qs} << none;
}

void TestHandoff::infoOptions()
{
    QFETCH(QStringList, args);
    QFETCH(int, option);
    QCOMPARE(int(InfoOptionOf(args)), option);
}

void TestHandoff::commandLineText()
{
    QCOMPARE(CommandLineText({u"/usr/bin/tarnview"_qs}), QString());
    // Even the program name may be missing; that gives empty text too.
    QCOMPARE(CommandLineText({}), QString());
    QCOMPARE(CommandLineText({u"tarnview"_qs, u"/films/My Film.torrent"_qs}),
             u"/films/My Film.torrent"_qs);
    // Arguments are joined by one space without quotes, so the border between "a" and "b c" is
    // lost. A lone path with spaces comes through whole for the same reason.
    QCOMPARE(CommandLineText({u"tarnview"_qs, u"a"_qs, u"b c"_qs}), u"a b c"_qs);
}

void TestHandoff::frmHwndRoundTrip()
{
    // 0x12345601 is 305419777, the number in the "decimal" row. The smallest value goes last
    // because the file is checked for it below.
    for (const qint32 h : {qint32(0x12345601), qint32(-5), std::numeric_limits<qint32>::min()}) {
        WriteFrmHwnd(h);
        QCOMPARE(ReadFrmHwnd(), h);
    }
    // The store file and its line, as another reader would find them.
    QFile ini(m_dir.filePath(QStringLiteral("config/DOZUZE.ini")));
    // Read as a plain file and not through QSettings, so the value must really have reached the
    // disk.
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray text = ini.readAll();
    QVERIFY2(text.contains("[Nubix]"), text.constData());
    QVERIFY2(text.contains("FrmHwnd=-2147483648"), text.constData());
}

void TestHandoff::handsOverToRunningCopy_data()
{
    QTest::addColumn<QString>("commandLine");
    // What the box holds when Play is pressed (compared in lower case);
    // empty: the box keeps its text and Play is not pressed.
    QTest::addColumn<QString>("played");

    // The rows use the torrent and its hash, which initTestCase has made by the time Qt Test asks
    // for the table.
    const QString hash = QString::fromLatin1(m_infoHash);
    // The percent codes must arrive as they are; decoding them on the way would change the link.
    const QString magnet = u"magnet:?xt=urn:btih:"_qs + hash + u"&dn=Film%20A&tr=udp%3A%2F%2Ft.test%3A80"_qs;
    QTest::newRow("quoted torrent path, upper-case extension")
        << u"\""_qs + m_torrent + u"\""_qs << hash;
    QTest::newRow("bare path as the desktop passes it")
        << CommandLineText({u"tarnview"_qs, m_torrent}) << hash;
    // The menu entry's %u may pass a file address instead of a path.
    QTest::newRow("file address") << QUrl::fromLocalFile(m_torrent).toString(QUrl::FullyEncoded) << hash;
    // Cleaned, this path ends in a space and names no torrent, so the running copy is shown but
    // plays nothing.
    QTest::newRow("space before the closing quote") << u"\""_qs + m_torrent + u" \""_qs << QString();
    QTest::newRow("no argument") << QString() << QString();
    QTest::newRow("web address") << u"http://127.0.0.1/a.mkv"_qs << QString();
    QTest::newRow("magnet link from a web browser") << CommandLineText({u"tarnview"_qs, magnet}) << magnet;
    // 32 characters of 5 bits make the same 160 bits as 40 hex digits. The link is passed on
    // without converting the hash.
    QTest::newRow("magnet link with a base-32 hash")
        << u"magnet:?xt=urn:btih:CIQGIZLTMVZXIZLTORSXG5DFON2GK43U"_qs
        << u"magnet:?xt=urn:btih:CIQGIZLTMVZXIZLTORSXG5DFON2GK43U"_qs;
}

void TestHandoff::handsOverToRunningCopy()
{
    QFETCH(QString, commandLine);
    QFETCH(QString, played);
    const bool plays = !played.isEmpty();

    Peer peer;
    QVERIFY(peer.start());
    QCOMPARE(ReadFrmHwnd(), peer.handle());
    // The helper starts hidden, so a later "shown" must come from the hand-over.
    QCOMPARE(peer.ask("visible"), u"visible 0"_qs);

    // A torrent's bytes are handed on before its hash reaches the other copy.
    QList<QByteArray> handed;
    QString boxWhenHanded;
    // The callback runs inside the call. Asking for the box's text there proves the order: the
    // bytes are handed on while the box still has its old text.
    QVERIFY(HandOffToRunningInstance(commandLine, *m_seedhash, [&](const QByteArray &torrentFile) {
        handed.append(torrentFile);
        boxWhenHanded = peer.ask("text");
    }));

    QVERIFY(!peer.waitFor(u"shown"_qs).isEmpty());
    // Three kinds of row meet here: a bare hash comes from a torrent file, a magnet link is passed
    // as it is, and an empty value means that nothing plays.
    const bool torrent = plays && !played.startsWith(u"magnet:"_qs);
    if (torrent) {
        QFile file(m_torrent);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Exactly one call, with the file's bytes unchanged.
        QCOMPARE(handed, QList<QByteArray>{file.readAll()});
        QCOMPARE(boxWhenHanded, u"text old text"_qs);
    } else {
        QVERIFY(handed.isEmpty());
    }
    // The helper's "click" line carries the text, so a click that came before the new text would
    // show up as the old one.
    if (plays) {
        // The click was posted after the hash had been written.
        QCOMPARE(peer.waitFor(u"click "_qs).toLower(), u"click "_qs + played.toLower());
        QCOMPARE(peer.ask("text").toLower(), u"text "_qs + played.toLower());
    } else {
        QCOMPARE(peer.ask("text"), u"text old text"_qs);
        QTest::qWait(300); // a stray click would have arrived by now
        // This question also draws in the lines written before its answer, which the check below
        // depends on.
        QCOMPARE(peer.ask("visible"), u"visible 1"_qs);
        QVERIFY(!peer.sawLineStarting(u"click"_qs));
    }
    QCOMPARE(peer.ask("visible"), u"visible 1"_qs);
}

void TestHandoff::garbageRecord_data()
{
    QTest::addColumn<QString>("stored");
    QTest::newRow("empty") << QString();
    QTest::newRow("zero") << u"0"_qs;
    QTest::newRow("words") << u"not a handle"_qs;
    QTest::newRow("number then letters") << u"12abc"_qs;
    QTest::newRow("out of range") << u"99999999999"_qs;
    QTest::newRow("list") << u"1,2"_qs;
    // A handle is the process number times 256 plus a window number. 0x7ffffe01 stands for process
    // 0x7ffffe, or 8388606, which is above the highest number Linux gives out, 4194304.
    QTest::newRow("no such process") << QString::number(0x7ffffe01);
    // Our own process has no window of that number.
    QTest::newRow("own process, no window") << QString::number(qint64(::getpid()) * 256 + 1);
}

void TestHandoff::garbageRecord()
{
    QFETCH(QString, stored);
    StoreRawFrmHwnd(stored);
    // False says that no running copy took the start over.
    QVERIFY(!HandOffToRunningInstance(u"\""_qs + m_torrent + u"\""_qs, *m_seedhash));
}

void TestHandoff::copyHasEnded_data()
{
    QTest::addColumn<bool>("crashed");
    QTest::newRow("ended normally") << false;
    QTest::newRow("killed") << true;
}

void TestHandoff::copyHasEnded()
{
    QFETCH(bool, crashed);
    // Declared outside the block, because the handle is needed after the Peer is gone.
    tnw_handle stale = 0;
    {
        // Without a crash, the end of this block asks the helper to quit and waits for it.
        Peer peer;
        QVERIFY(peer.start());
        stale = peer.handle();
        if (crashed) {
            ::kill(peer.pid(), SIGKILL);
            // Waiting collects the killed child. Until then its process number would still exist,
            // and the copy could pass for a running one.
            QVERIFY(peer.process().waitForFinished(5000));
        }
    }
    QCOMPARE(ReadFrmHwnd(), stale); // the record is never removed
    QVERIFY(!HandOffToRunningInstance(u"\""_qs + m_torrent + u"\""_qs, *m_seedhash));
}

// A stopped process still exists and keeps its window but answers nothing, so the hand-over has to
// give up by itself and return false.
void TestHandoff::hungCopy()
{
    Peer peer;
    QVERIFY(peer.start());
    QCOMPARE(::kill(peer.pid(), SIGSTOP), 0);
    QElapsedTimer timer;
    timer.start();
    const bool handedOver = HandOffToRunningInstance(u"\""_qs + m_torrent + u"\""_qs, *m_seedhash);
    // The time is only reported; no limit is checked.
    qInfo("gave up on the stopped copy after %lld ms", static_cast<long long>(timer.elapsed()));
    ::kill(peer.pid(), SIGCONT);
    // Checked after the helper may run again, since a failure leaves the function here.
    QVERIFY(!handedOver);
}

void TestHandoff::hashReaderMissing()
{
    // A program folder without the hash reader library.
    QTemporaryDir emptyFolder;
    QVERIFY(emptyFolder.isValid());
    // Building the object on a folder without the library is no error; the lack shows when a hash
    // is wanted.
    SeedHashLibrary missing(emptyFolder.path(), nullptr);
    int messages = 0;
    // Counts the messages and answers OK in place of a box that would wait for a user.
    SetMessageHandler([&messages](const MessageRequest &) {
        ++messages;
        return int(MsgOk);
    });

    Peer peer;
    QVERIFY(peer.start());
    const bool handedOver = HandOffToRunningInstance(u"\""_qs + m_torrent + u"\""_qs, missing);
    // The handler refers to a local counter, so it is taken out before the checks on the result,
    // any of which may leave the function.
    SetMessageHandler({});
    // Still handed over (the copy runs and is shown), the user was told, and
    // Play was not pressed on the box's old text.
    QVERIFY(handedOver);
    QCOMPARE(messages, 1);
    QVERIFY(!peer.waitFor(u"shown"_qs).isEmpty());
    QCOMPARE(peer.ask("text"), u"text old text"_qs);
    QTest::qWait(300);
    QCOMPARE(peer.ask("visible"), u"visible 1"_qs);
    QVERIFY(!peer.sawLineStarting(u"click"_qs));
}

// The arguments come without a program name here, because QProcess adds it. `printed` and
// `refused` are fragments to look for, not the whole output.
void TestHandoff::infoOptionsPrintAndEnd_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("printed");
    QTest::addColumn<QString>("refused"); // on standard error
    QTest::addColumn<int>("exitCode");
    QTest::newRow("--help") << QStringList{u"--help"_qs} << u"--version"_qs << QString() << 0;
    QTest::newRow("-h with a torrent") << QStringList{m_torrent, u"-h"_qs} << u"magnet:"_qs << QString() << 0;
    QTest::newRow("--version") << QStringList{u"--version"_qs} << u"Tarnview V2.3\n"_qs << QString() << 0;
    QTest::newRow("-v") << QStringList{u"-v"_qs} << u"Tarnview V2.3\n"_qs << QString() << 0;
    // A refused option ends the program with 2, a request for information with 0.
    QTest::newRow("unknown option") << QStringList{u"--bogus"_qs} << QString() << u"--bogus"_qs << 2;
    QTest::newRow("unknown option after a torrent")
        << QStringList{m_torrent, u"-z"_qs} << QString() << u"-z"_qs << 2;
}

void TestHandoff::infoOptionsPrintAndEnd()
{
    QFETCH(QStringList, args);
    QFETCH(QString, printed);
    QFETCH(QString, refused);
    QFETCH(int, exitCode);

    // A copy runs: the options must not reach it.
    Peer peer;
    QVERIFY(peer.start());

    QProcess program;
    // Copies the test's present environment with the private store, so the program could find the
    // helper's record if it tried a hand-over.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // No display at all: any window, or the application object that makes
    // one, would end the program with an error.
    env.remove(u"DISPLAY"_qs);
    env.remove(u"WAYLAND_DISPLAY"_qs);
    // Replaces a platform inherited from the test run, such as offscreen, which would need no
    // display and hide the error.
    env.insert(u"QT_QPA_PLATFORM"_qs, u"xcb"_qs);
    // A data folder that the start would make; these options make nothing.
    const QString home = m_dir.filePath(u"info-home"_qs);
    env.insert(u"TARNVIEW_HOME"_qs, home);
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview"), args);
    QVERIFY(program.waitForFinished(10000));
    // Checked first, because the exit code means something only after a normal end.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), exitCode);
    const QString out = QString::fromUtf8(program.readAllStandardOutput());
    const QString err = QString::fromUtf8(program.readAllStandardError());
    if (refused.isEmpty()) {
        QVERIFY2(out.contains(printed), qPrintable(out));
    } else {
        // Nothing on standard output; the option named, then the usage.
        QCOMPARE(out, QString());
        QVERIFY2(err.contains(refused) && err.contains(u"用法 (usage)"_qs), qPrintable(err));
    }
    QVERIFY(!QFileInfo::exists(home));

    QTest::qWait(300); // a hand-over would have shown the window by now
    // The answer brings along any earlier "shown" for the next check.
    QCOMPARE(peer.ask("visible"), u"visible 0"_qs);
    QVERIFY(!peer.sawLineStarting(u"shown"_qs));
}

// The generated code included below must stay in this file, since the Q_OBJECT class is declared
// here and not in a header.
QTEST_MAIN(TestHandoff)
#include "tst_handoff.moc"
