// SPDX-License-Identifier: GPL-3.0-or-later
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include "settings/inifile.h"
#include "support/unprivileged.h"

using namespace tarnview;

namespace {

// Opening with WriteOnly empties an existing file first. A short write counts as failure, and the
// file is closed by the time the caller goes on.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A file that cannot be opened gives a null array, which compares equal to an empty one, so a
// comparison with empty bytes cannot tell the two apart.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Checks the settings file byte by byte after writes, since line ends, key spelling and the
// closing blank line are part of the expected result. Tests that call WriteIniKey make a temporary
// folder of their own, so no write can affect another test.
class TestIniFile : public QObject
{
    Q_OBJECT

private slots:
    void write_data();
    void write();
    void read_data();
    void read();
    void writeThenRead();
    void missingFile();
    void pathIsFolder();
    void parentIsFile();
    void refusedKeysAndValues_data();
    void refusedKeysAndValues();
    void failedCommitKeepsOldFile();
    void readOnlyFolderKeepsOldFile();
    void textBetween_data();
    void textBetween();

private:
    // Used by read() alone; its rows overwrite the same file one after another.
    QTemporaryDir m_dir;
};

void TestIniFile::write_data()
{
    // A null "before" means the file does not exist yet.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("after");

    // The key is matched without regard to case, and the whole line is replaced with the new
    // spelling. One blank line closes the file after a write.
    QTest::newRow("replace in place")
        << QByteArray("[Setting]\r\nalways top=False\r\n") << u"Always Top"_qs << u"True"_qs
        << QByteArray("[Setting]\r\nAlways Top=True\r\n\r\n");
    QTest::newRow("append after existing lines")
        << QByteArray("[Setting]\r\nFile Association=0\r\nRecently Played=1\r\n\r\n")
        << u"From Cancel"_qs << u"1"_qs
        << QByteArray("[Setting]\r\nFile Association=0\r\nRecently Played=1\r\nFrom Cancel=1\r\n\r\n");
    // Blank lines before, between and after the settings go, then a single one is added at the
    // end, so repeated writes do not pile them up.
    QTest::newRow("empty lines dropped")
        << QByteArray("\r\n[Setting]\r\n\r\n\r\nFile Association=0\r\n\r\nFrom Cancel=0\r\n\r\n\r\n")
        << u"File Association"_qs << u"1"_qs
        << QByteArray("[Setting]\r\nFile Association=1\r\nFrom Cancel=0\r\n\r\n");
    QTest::newRow("created when missing")
        << QByteArray() << u"From Cancel"_qs << u"1"_qs
        << QByteArray("[Setting]\r\nFrom Cancel=1\r\n\r\n");
    // A line matches as soon as it begins with the key, whatever follows: "Always Topmost=1" gives
    // way to "Always Top=False". Keep this in mind when adding a key that begins like another one.
    QTest::newRow("prefix match without =")
        << QByteArray("[Setting]\r\nAlways Topmost=1\r\nX=2\r\n") << u"Always Top"_qs << u"False"_qs
        << QByteArray("[Setting]\r\nAlways Top=False\r\nX=2\r\n\r\n");
    // The writer puts no spaces around the equals sign, which matters because the reader does not
    // find a key followed by a space.
    QTest::newRow("spaces around = replaced")
        << QByteArray("[Setting]\r\nAlways Top = True\r\n") << u"Always Top"_qs << u"False"_qs
        << QByteArray("[Setting]\r\nAlways Top=False\r\n\r\n");
    // Both spellings are replaced where they stand, so no stale duplicate remains. The file has no
    // section header and gets none.
    QTest::newRow("every matching line replaced")
        << QByteArray("always top=1\r\nX=2\r\nALWAYS TOP=0\r\n") << u"Always Top"_qs << u"True"_qs
        << QByteArray("Always Top=True\r\nX=2\r\nAlways Top=True\r\n\r\n");
    // Each word gets a capital first letter and lower-case rest, whatever the caller passed:
    // "recently PLAYED" becomes "Recently Played".
    QTest::newRow("key written in proper case")
        << QByteArray("[Setting]\r\n") << u"recently PLAYED"_qs << u"1"_qs
        << QByteArray("[Setting]\r\nRecently Played=1\r\n\r\n");
    // The line has to hold the full key to match; "Always" is only a part of it, so it stays and
    // the setting is appended.
    QTest::newRow("line shorter than key kept")
        << QByteArray("[Setting]\r\nAlways\r\n") << u"Always Top"_qs << u"True"_qs
        << QByteArray("[Setting]\r\nAlways\r\nAlways Top=True\r\n\r\n");
    // The [Setting] header comes with a newly created file; an existing file with other lines is
    // not given one.
    QTest::newRow("other section headers kept, none added")
        << QByteArray("[Other]\r\nX=1\r\n") << u"From Cancel"_qs << u"0"_qs
        << QByteArray("[Other]\r\nX=1\r\nFrom Cancel=0\r\n\r\n");
    // A lone LF and a lone CR each end a line, so X=1 and Y=2 are separate settings here.
    QTest::newRow("LF and CR line ends become CR LF")
        << QByteArray("[Setting]\nX=1\rY=2\n") << u"Z"_qs << u"3"_qs
        << QByteArray("[Setting]\r\nX=1\r\nY=2\r\nZ=3\r\n\r\n");
    QTest::newRow("last line without line end")
        << QByteArray("[Setting]\r\nFrom Cancel=0") << u"Always Top"_qs << u"False"_qs
        << QByteArray("[Setting]\r\nFrom Cancel=0\r\nAlways Top=False\r\n\r\n");
    QTest::newRow("UTF-8 lines kept byte for byte")
        << QByteArray("[Setting]\r\n备注=中文\r\n") << u"From Cancel"_qs << u"1"_qs
        << QByteArray("[Setting]\r\n备注=中文\r\nFrom Cancel=1\r\n\r\n");
    // A null value still writes the key and its equals sign; it does not remove the line.
    QTest::newRow("empty value")
        << QByteArray("A=1\r\n") << u"A"_qs << QString()
        << QByteArray("A=\r\n\r\n");
}

void TestIniFile::write()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, after);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"Setting.ini"_qs);
    // isNull() rather than isEmpty(): a null array stands for no file, while an empty but non-null
    // one would create an empty file.
    if (!before.isNull())
        QVERIFY(writeBytes(path, before));

    QVERIFY(WriteIniKey(path, key, value));
    QCOMPARE(readBytes(path), after);
    // Nothing is left beside the file.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{u"Setting.ini"_qs});
}

// Expected values are in lower case because the reader lowers what it returns, so callers have to
// compare with "true", not "True".
void TestIniFile::read_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    const QByteArray written("[Setting]\r\nAlways Top=True\r\n\r\n");
    QTest::newRow("as written") << written << u"Always Top"_qs << u"true"_qs;
    QTest::newRow("lower-case key") << written << u"always top"_qs << u"true"_qs;
    QTest::newRow("upper-case key") << written << u"ALWAYS TOP"_qs << u"true"_qs;
    QTest::newRow("absent key") << written << u"From Cancel"_qs << QString();
    // The equals sign must follow the key directly; with a space between them the setting counts
    // as absent.
    QTest::newRow("spaces around =")
        << QByteArray("[Setting]\r\nAlways Top = True\r\n\r\n") << u"Always Top"_qs << QString();
    QTest::newRow("key without =")
        << QByteArray("[Setting]\r\nFrom Cancel\r\n\r\n") << u"From Cancel"_qs << QString();
    QTest::newRow("value to end of line, lower case")
        << QByteArray("[Setting]\r\nX=Mixed Case; V=2\r\nY=1\r\n") << u"X"_qs << u"mixed case; v=2"_qs;
    // Gives the same empty result as an absent key, so callers cannot tell the two apart.
    QTest::newRow("empty value")
        << QByteArray("[Setting]\r\nX=\r\nY=1\r\n") << u"X"_qs << QString();
    QTest::newRow("first occurrence wins")
        << QByteArray("A=1\r\nA=2\r\n") << u"A"_qs << u"1"_qs;
    // The key with its equals sign is looked for anywhere in the text, so the end of "My From
    // Cancel=7" is found first and 7 is returned. The writer differs here, as it compares from the
    // start of a line.
    QTest::newRow("not bound to line start")
        << QByteArray("My From Cancel=7\r\nFrom Cancel=1\r\n") << u"From Cancel"_qs << u"7"_qs;
    // With no line end after it, the value runs to the end of the file.
    QTest::newRow("last line without line end")
        << QByteArray("[Setting]\r\nFrom Cancel=1") << u"From Cancel"_qs << u"1"_qs;
    QTest::newRow("LF line ends")
        << QByteArray("[Setting]\nA=1\nB=2\n") << u"A"_qs << u"1"_qs;
    QTest::newRow("section ignored")
        << QByteArray("[Other]\r\nX=1\r\n") << u"X"_qs << u"1"_qs;
    // Lowering changes only the Latin letters; the other characters come back as they were.
    QTest::newRow("UTF-8 value")
        << QByteArray("名字=中文ABC\r\n") << u"名字"_qs << u"中文abc"_qs;
    QTest::newRow("empty file") << QByteArray("") << u"X"_qs << QString();
}

void TestIniFile::read()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, key);
    QFETCH(QString, expected);

    const QString path = m_dir.filePath(u"read.ini"_qs);
    QVERIFY(writeBytes(path, content));
    bool missingCalled = false;
    QCOMPARE(ReadIniKey(path, key, [&] { missingCalled = true; }), expected);
    // The callback reports a missing file, not a missing key, so it must stay silent for absent
    // keys and even for an empty file.
    QVERIFY(!missingCalled);
    QCOMPARE(readBytes(path), content);  // a read never changes the file
}

void TestIniFile::writeThenRead()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"Setting.ini"_qs);
    QVERIFY(WriteIniKey(path, u"Always Top"_qs, u"True"_qs));
    QVERIFY(WriteIniKey(path, u"From Cancel"_qs, u"1"_qs));
    // Replaces the first setting in place despite the different case, so the file ends with two
    // settings in their original order, not three.
    QVERIFY(WriteIniKey(path, u"always top"_qs, u"False"_qs));
    QCOMPARE(ReadIniKey(path, u"ALWAYS TOP"_qs), u"false"_qs);
    QCOMPARE(ReadIniKey(path, u"From Cancel"_qs), u"1"_qs);
    QCOMPARE(readBytes(path), QByteArray("[Setting]\r\nAlways Top=False\r\nFrom Cancel=1\r\n\r\n"));
}

void TestIniFile::missingFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"Setting.ini"_qs);
    int calls = 0;
    const auto onMissing = [&] { ++calls; };
    QCOMPARE(ReadIniKey(path, u"From Cancel"_qs, onMissing), QString());
    QCOMPARE(ReadIniKey(path, u"Always Top"_qs, onMissing), QString());
    QCOMPARE(calls, 2);                      // told at every read
    QVERIFY(!QFile::exists(path));           // a read does not create it
    QCOMPARE(ReadIniKey(path, u"X"_qs), QString());  // no callback given: still fine

    // The folder is joined to the file name with a backslash, even when the folder itself is
    // written with slashes.
    QCOMPARE(SettingsMissingMessage(u"/opt/tarnview"_qs),
             u"请检查/opt/tarnview\\Setting.ini配置文件是否存在"_qs);
}

// A folder where the file should be: nothing can be read or written, and
// nothing breaks.
void TestIniFile::pathIsFolder()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"Setting.ini"_qs);
    QVERIFY(QDir().mkdir(path));
    bool missingCalled = false;
    QCOMPARE(ReadIniKey(path, u"X"_qs, [&] { missingCalled = true; }), QString());
    // Something does exist at the path, so the callback is not run although the read returns
    // nothing.
    QVERIFY(!missingCalled);
    QVERIFY(!WriteIniKey(path, u"X"_qs, u"1"_qs));
    QVERIFY(QFileInfo(path).isDir());
}

void TestIniFile::parentIsFile()
{
    QTemporaryDir dir;
    const QString parent = dir.filePath(u"plain"_qs);
    QVERIFY(writeBytes(parent, "not a folder"));
    // A path that leads through a plain file can be neither opened nor created; the write has to
    // report that and leave the plain file's bytes alone.
    const QString path = parent + u"/Setting.ini"_qs;
    QVERIFY(!WriteIniKey(path, u"From Cancel"_qs, u"1"_qs));
    QCOMPARE(ReadIniKey(path, u"From Cancel"_qs), QString());
    QCOMPARE(readBytes(parent), QByteArray("not a folder"));
}

// Keys and values that would break the one-setting-per-line form are refused, not cleaned up.
void TestIniFile::refusedKeysAndValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    // Since lines are matched by how they begin, an empty key would fit every line.
    QTest::newRow("empty key") << QString() << u"1"_qs;
    // Written as it is, this value would add a second line that sets another key.
    QTest::newRow("line break in value") << u"From Cancel"_qs << u"1\r\nAlways Top=True"_qs;
    QTest::newRow("LF in value") << u"From Cancel"_qs << u"1\nX=2"_qs;
    QTest::newRow("line break in key") << u"A\nB"_qs << u"1"_qs;
}

void TestIniFile::refusedKeysAndValues()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QTemporaryDir dir;
    const QString path = dir.filePath(u"Setting.ini"_qs);
    // Holds From Cancel=0, so a write that was let through in part would show up in the byte
    // comparison.
    const QByteArray before("[Setting]\r\nFile Association=0\r\nFrom Cancel=0\r\n\r\n");
    QVERIFY(writeBytes(path, before));
    QVERIFY(!WriteIniKey(path, key, value));
    QCOMPARE(readBytes(path), before);
}

// A disk that fills up while the new file is written: the file size limit
// makes every write beyond a few bytes fail, for root as well.
void TestIniFile::failedCommitKeepsOldFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"Setting.ini"_qs);
    const QByteArray before("[Setting]\r\nFile Association=0\r\nRecently Played=1\r\n\r\n");
    QVERIFY(writeBytes(path, before));

    rlimit old {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process when a write passes the limit. Ignoring it makes the
    // write return an error instead, so it has to be set before the limit is lowered.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old;
    // Only the soft limit is lowered; the hard one stays, so the process may raise it again
    // afterwards. Eight bytes is less than even the "[Setting]" header needs.
    tiny.rlim_cur = 8;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const bool ok = WriteIniKey(path, u"Always Top"_qs, u"True"_qs);
    // Limit and handler are restored before any check, because a failing QVERIFY returns at once
    // and would leave the rest of the run unable to write files.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(!ok);
    QCOMPARE(readBytes(path), before);
    // The unfinished new file must be gone as well, hidden files included.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{u"Setting.ini"_qs});
    // The next write, with room again, goes through.
    QVERIFY(WriteIniKey(path, u"Always Top"_qs, u"True"_qs));
    QCOMPARE(ReadIniKey(path, u"Always Top"_qs), u"true"_qs);
}

void TestIniFile::readOnlyFolderKeepsOldFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"Setting.ini"_qs);
    const QByteArray before("[Setting]\r\nFrom Cancel=0\r\n\r\n");
    QVERIFY(writeBytes(path, before));
    // Reading and entering stay allowed, but no file can be created, renamed or removed in the
    // folder.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
    tarnview::testing::runWherePermissionsBind({dir.path()}, [&] {
        // The file's own permissions are unchanged, so it could still be overwritten in place. The
        // write must fail all the same, which shows that it does not fall back to that. A failing
        // check here leaves only the lambda, so the permissions below are still restored.
        QVERIFY(!WriteIniKey(path, u"From Cancel"_qs, u"1"_qs));
        QCOMPARE(readBytes(path), before);
    });
    // Without write permission the temporary folder could not delete its contents when it goes out
    // of scope.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestIniFile::textBetween_data()
{
    QTest::addColumn<QString>("src");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("expected");

    QTest::newRow("found") << u"x: 5, y"_qs << u"x: "_qs << u","_qs << u"5"_qs;
    // A missing start and an empty stretch between the marks both give an empty string, so the
    // result alone does not show which it was.
    QTest::newRow("no start") << u"abc"_qs << u"z"_qs << u","_qs << QString();
    // A missing end mark is no failure: everything after the start is returned, here "2".
    QTest::newRow("no end after start: rest") << u"a=1,b=2"_qs << u"b="_qs << u","_qs << u"2"_qs;
    QTest::newRow("end right after start") << u"k=,x"_qs << u"k="_qs << u","_qs << QString();
    QTest::newRow("first start wins") << u"a:1,a:2,"_qs << u"a:"_qs << u","_qs << u"1"_qs;
    // The end mark is searched for only after the start mark, so the leading comma does not count
    // and the result is "1".
    QTest::newRow("end before start ignored") << u",a:1,"_qs << u"a:"_qs << u","_qs << u"1"_qs;
    QTest::newRow("case-sensitive") << u"Index: 3,"_qs << u"index: "_qs << u","_qs << QString();
    QTest::newRow("empty source") << QString() << u"a"_qs << u","_qs << QString();
    // The start mark holds quotes, colon and space, so the result is the bare number 12; the
    // second entry's 13 is not reached.
    QTest::newRow("listing")
        << uR"([{"index": 12, "name": "a.mkv"}, {"index": 13,}])"_qs << uR"("index": )"_qs << u","_qs
        << u"12"_qs;
    // The line break before the key is passed over and the one after the value ends it, giving
    // "val".
    QTest::newRow("multi-character end")
        << u"\r\nkey=val\r\nnext=1"_qs << u"key="_qs << u"\r\n"_qs << u"val"_qs;
}

void TestIniFile::textBetween()
{
    QFETCH(QString, src);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QString, expected);
    QCOMPARE(TextBetween(src, start, end), expected);
}

// Runs with a core application object but no GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_inifile.moc"
