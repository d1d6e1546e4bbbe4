// SPDX-License-Identifier: GPL-3.0-or-later
// The .torrent association against private XDG folders, checked with the
// desktop's own tools (xdg-mime, desktop-file-validate, gio) where installed.
#include "settings/association.h"
#include "support/unprivileged.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace tarnview;

namespace {

// A file that cannot be opened gives a null array, which compares equal to an empty one. Tests
// that must tell a missing file from an empty one ask QFileInfo::exists as well.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Makes the parent folders first, so tests can name deep paths in a fresh root. The file is closed
// on return, so a script written here can be started right away.
bool WriteAll(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A program that records its arguments, one a line, in $TN_ARGS_FILE.
bool MakeRecorderScript(const QString &path)
{
    // The shell's printf repeats its format for each argument, so an argument with blanks stays on
    // one line and one that was split shows up as several.
    if (!WriteAll(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$TN_ARGS_FILE\"\n"))
        return false;
    // Without the execute bit a launcher could not start the script.
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                           | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                           | QFileDevice::ExeGroup);
}

// Returns the value of the first line that begins with the key and "=", so "Name" does not match
// "Name[de]=". It ignores groups, and a missing key looks the same as an empty value.
QByteArray EntryLine(const QByteArray &entry, const QByteArray &key)
{
    for (const QByteArray &line : entry.split('\n')) {
        if (line.startsWith(key + '='))
            return line.mid(key.size() + 1);
    }
    return {};
}

// The macro has to be a string literal set by the build, as it is joined to the path at compile
// time. The tests compare the installed icons with these files byte for byte.
const QString kSourceIcon = QStringLiteral(TARNVIEW_SOURCE_DIR "/app/resources/tarnview.png");
const QString kSourceIcon48 = QStringLiteral(TARNVIEW_SOURCE_DIR "/app/resources/tarnview-48.png");

} // namespace

// Qt Test runs init before and cleanup after each test function and each data row, so every case
// works in its own temporary root. The code under test finds its folders through environment
// variables of this process, while the desktop tools run as child processes with the environment
// from toolEnvironment. Both must name the same data and config folders, or the tools would judge
// other files than the ones just written.
class TestAssociation : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void execQuote_data();
    void execQuote();
    void withDefaultApplication_data();
    void withDefaultApplication();

    void registerPathNeedingQuotes();
    void registerKeepsOtherDefaults();
    void registerCreatesMissingList();
    void registerFollowsLinkedList();
    void removeLeavesListAlone();
    void dataHomeUnusable();
    void dataHomeReadOnly();
    void xdgFallbacks_data();
    void xdgFallbacks();
    void installedProgramGoneLeavesNoBrokenDefault_data();
    void installedProgramGoneLeavesNoBrokenDefault();

private:
    // These helpers only build paths and create nothing, so a test can start with the folders
    // missing. They need m_root, which exists only between init and cleanup.
    QString dataHome() const { return m_root->path() + QStringLiteral("/data"); }
    QString configHome() const { return m_root->path() + QStringLiteral("/config"); }
    QString listPath() const { return configHome() + QStringLiteral("/mimeapps.list"); }
    QString entryPath() const
    {
        return dataHome() + QStringLiteral("/applications/TN_torrent.desktop");
    }
    QProcessEnvironment toolEnvironment() const;
    QString xdgMimeDefault() const;

    std::unique_ptr<QTemporaryDir> m_root;
    // The values from before the test, kept as raw bytes. A null array means the variable was not
    // set, which cleanup needs to know for XDG_DATA_DIRS.
    QByteArray m_savedHome;
    QByteArray m_savedPath;
    QByteArray m_savedDataDirs;
};

void TestAssociation::init()
{
    // Only the two system folders are made here. The data and config folders stay missing on
    // purpose: registerCreatesMissingList checks that registering creates what it needs.
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    QDir().mkpath(m_root->path() + QStringLiteral("/sysdata"));
    QDir().mkpath(m_root->path() + QStringLiteral("/sysconfig"));
    // Saved before any test can change them: xdgFallbacks moves HOME, and
    // installedProgramGoneLeavesNoBrokenDefault changes PATH and XDG_DATA_DIRS.
    m_savedHome = qgetenv("HOME");
    m_savedPath = qgetenv("PATH");
    m_savedDataDirs = qgetenv("XDG_DATA_DIRS");
    // Set in this process, because the association code runs here and not in a child. Without
    // this, a test would write to the user's real folders.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
}

void TestAssociation::cleanup()
{
    qputenv("HOME", m_savedHome);
    qputenv("PATH", m_savedPath);
    // Unset and empty are different states for later code, so a variable that was not there is
    // removed rather than set to an empty value.
    if (m_savedDataDirs.isNull())
        qunsetenv("XDG_DATA_DIRS");
    else
        qputenv("XDG_DATA_DIRS", m_savedDataDirs);
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CONFIG_HOME");
    // Destroying the QTemporaryDir deletes the whole tree. It comes last, once no variable points
    // into it any more.
    m_root.reset();
}

// Our folders only: no system entries, no desktop-specific lookup.
QProcessEnvironment TestAssociation::toolEnvironment() const
{
    // Starts from the current environment so that PATH and the like reach the tools, then replaces
    // each folder variable that could lead to the real system's associations.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
    env.insert(QStringLiteral("XDG_DATA_DIRS"), m_root->path() + QStringLiteral("/sysdata"));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_root->path() + QStringLiteral("/sysconfig"));
    // The xdg tools choose a desktop's own lookup by variables such as these. With them gone the
    // generic lookup runs, and the result does not depend on the desktop the tests are started
    // from.
    for (const char *name : {"XDG_CURRENT_DESKTOP", "DE", "KDE_FULL_SESSION", "KDE_SESSION_VERSION",
                             "GNOME_DESKTOP_SESSION_ID", "DESKTOP_SESSION", "XDG_MENU_PREFIX"})
        env.remove(QLatin1StringView(name));
    return env;
}

QString TestAssociation::xdgMimeDefault() const
{
    QProcess p;
    p.setProcessEnvironment(toolEnvironment());
    p.start(QStringLiteral("xdg-mime"),
            {QStringLiteral("query"), QStringLiteral("default"),
             QStringLiteral("application/x-bittorrent")});
    // The text can match no desktop file name, so a timeout or a failed start shows plainly in the
    // caller's comparison instead of looking like "no default".
    if (!p.waitForFinished(20000))
        return QStringLiteral("<xdg-mime did not finish>");
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

void TestAssociation::execQuote_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << u"/usr/bin/tarnview"_qs << u"/usr/bin/tarnview"_qs;
    QTest::newRow("non-ascii plain") << u"/opt/影院/tarnview"_qs << u"/opt/影院/tarnview"_qs;
    QTest::newRow("percent") << u"/opt/100%/tarnview"_qs << u"/opt/100%%/tarnview"_qs;
    QTest::newRow("space") << u"/opt/Tarn View/tarnview"_qs << u"\"/opt/Tarn View/tarnview\""_qs;
    // Two layers of escaping meet here. Quoting an Exec argument turns $ into \$, and the general
    // rule for string values then doubles the backslash, so the file holds \\$.
    QTest::newRow("dollar") << u"/opt/$x/tarnview"_qs << uR"("/opt/\\$x/tarnview")"_qs;
    QTest::newRow("double quote") << u"/opt/a\"b/tarnview"_qs << uR"("/opt/a\\"b/tarnview")"_qs;
    QTest::newRow("backtick") << u"/opt/a`b/tarnview"_qs << uR"("/opt/a\\`b/tarnview")"_qs;
    // One backslash becomes two by the quoting rule and four by the string rule.
    QTest::newRow("backslash") << uR"(/opt/a\b/tarnview)"_qs << uR"("/opt/a\\\\b/tarnview")"_qs;
    // A single quote forces the quotes around the path but needs no escape inside them.
    QTest::newRow("single quote") << u"/opt/a'b/tarnview"_qs << u"\"/opt/a'b/tarnview\""_qs;
    // The expected text is a raw string, so it holds a backslash and a "t", not a tab: the tab has
    // to be written as an escape in the entry.
    QTest::newRow("tab") << u"/opt/a\tb/tarnview"_qs << uR"("/opt/a\tb/tarnview")"_qs;
    QTest::newRow("all together") << uR"(/t/a b$c"d\e%f)"_qs << uR"("/t/a b\\$c\\"d\\\\e%%f")"_qs;
    // A path that cannot be expressed gives an empty result. The "z" matters in the literal: a hex
    // digit after \x01 would be read as part of the escape.
    QTest::newRow("control char") << u"/opt/a\x01z/tarnview"_qs << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestAssociation::execQuote()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(DesktopExecQuote(path), expected);
}

void TestAssociation::withDefaultApplication_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    const QByteArray ours = "application/x-bittorrent=TN_torrent.desktop;";

    // With no group to extend, the group is created along with the line.
    QTest::newRow("empty file") << QByteArray() << "[Default Applications]\n" + ours + '\n';
    // A new line goes directly below the group's heading, ahead of the lines already there.
    QTest::newRow("group without the type")
        << QByteArray("[Default Applications]\ntext/html=web.desktop;\n")
        << "[Default Applications]\n" + ours + "\ntext/html=web.desktop;\n";
    // Our entry goes in front and the earlier handlers stay behind it as fallbacks. The line for
    // the same type under Added Associations must not change, nor may comments and the order of
    // lines.
    QTest::newRow("other groups and earlier choice kept")
        << QByteArray("# mine\n[Added Associations]\napplication/x-bittorrent=foo.desktop;\n\n"
                      "[Default Applications]\napplication/x-bittorrent=foo.desktop;bar.desktop;\n"
                      "text/plain=ed.desktop;\n# note\n[Removed Associations]\nimage/png=x.desktop;\n")
        << QByteArray("# mine\n[Added Associations]\napplication/x-bittorrent=foo.desktop;\n\n"
                      "[Default Applications]\n"
                      "application/x-bittorrent=TN_torrent.desktop;foo.desktop;bar.desktop;\n"
                      "text/plain=ed.desktop;\n# note\n[Removed Associations]\nimage/png=x.desktop;\n");
    // The open last line is ended first. Otherwise the new heading would be glued to "ed.desktop;"
    // and be lost as a group.
    QTest::newRow("group missing, no final line end")
        << QByteArray("[Added Associations]\ntext/plain=ed.desktop;")
        << "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n" + ours + '\n';
    // Ours is not listed twice, so registering again leaves the text as it was.
    QTest::newRow("already ours") << "[Default Applications]\n" + ours + '\n'
                                  << "[Default Applications]\n" + ours + '\n';
    // Two lines for one type become one. The first line's choice is kept and the second's dropped,
    // so a.desktop survives and b.desktop does not. The blanks around "=" go, and the missing
    // final semicolon is added.
    QTest::newRow("duplicates and blanks around =")
        << QByteArray("[Default Applications]\napplication/x-bittorrent = a.desktop\n"
                      "application/x-bittorrent=b.desktop;\nimage/png=v.desktop;\n")
        << QByteArray("[Default Applications]\n"
                      "application/x-bittorrent=TN_torrent.desktop;a.desktop;\n"
                      "image/png=v.desktop;\n");
    // The new line takes over the file's own line ends, so the file does not end up with a mix.
    QTest::newRow("crlf lines")
        << QByteArray("[Default Applications]\r\ntext/html=web.desktop;\r\n")
        << "[Default Applications]\r\n" + ours + "\r\ntext/html=web.desktop;\r\n";
    // The key has to match as a whole: a type that merely begins with ours is left alone and does
    // not count as our line.
    QTest::newRow("longer type is another type")
        << QByteArray("[Default Applications]\napplication/x-bittorrent-x=z.desktop;\n")
        << "[Default Applications]\n" + ours + "\napplication/x-bittorrent-x=z.desktop;\n";
    // A line for the type counts only inside Default Applications, so a new one is still added
    // there.
    QTest::newRow("type in another group only")
        << QByteArray("[Added Associations]\napplication/x-bittorrent=foo.desktop;\n"
                      "[Default Applications]\ntext/html=web.desktop;\n")
        << "[Added Associations]\napplication/x-bittorrent=foo.desktop;\n"
           "[Default Applications]\n" + ours + "\ntext/html=web.desktop;\n";
}

void TestAssociation::withDefaultApplication()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    // Works on bytes alone, with no file involved. The register tests below cover reading and
    // writing the list.
    QCOMPARE(WithDefaultApplication(before, "application/x-bittorrent", "TN_torrent.desktop"), after);
}

void TestAssociation::registerPathNeedingQuotes()
{
    // A folder name with a space, a dollar sign, a double quote, a backtick
    // and a backslash: each needs its own escape in Exec. (A percent sign is
    // escaped too, see execQuote, but one launcher looks for the program
    // before it undoes %%, so it is left out of the launch below.)
    const QString folder = m_root->path() + uR"(/Tarn View $HOME "x" `a\b`)"_qs;
    // The folder holds a literal $HOME, so any step that let a shell expand the path would look
    // for a different program and the launch below would fail.
    const QString exe = folder + QStringLiteral("/tarnview");
    QVERIFY(MakeRecorderScript(exe));

    QVERIFY(RegisterTorrentAssociation(exe, kSourceIcon, kSourceIcon48));

    const QByteArray entry = ReadAll(entryPath());
    QVERIFY(entry.startsWith("[Desktop Entry]\n"));
    QCOMPARE(EntryLine(entry, "Type"), QByteArray("Application"));
    QCOMPARE(QString::fromUtf8(EntryLine(entry, "Name")), u"使用Tarnview直接播放"_qs);
    QCOMPARE(EntryLine(entry, "Icon"), QByteArray("tarnview"));
    QCOMPARE(EntryLine(entry, "MimeType"), QByteArray("application/x-bittorrent;"));
    // Only the part below the root is written with escapes; the root's path is pasted in as it is,
    // so the temporary folder's own path must need none. The %f stands outside the quotes, because
    // field codes are not to be used inside a quoted argument.
    const QString expectedExec = u"\""_qs + m_root->path()
        + uR"(/Tarn View \\$HOME \\"x\\" \\`a\\\\b\\`/tarnview" %f)"_qs;
    QCOMPARE(QString::fromUtf8(EntryLine(entry, "Exec")), expectedExec);

    // The icons must arrive unchanged, each in the folder for its size, under the name that the
    // Icon key refers to.
    QCOMPARE(ReadAll(dataHome() + QStringLiteral("/icons/hicolor/256x256/apps/tarnview.png")),
             ReadAll(kSourceIcon));
    QCOMPARE(ReadAll(dataHome() + QStringLiteral("/icons/hicolor/48x48/apps/tarnview.png")),
             ReadAll(kSourceIcon48));
    QCOMPARE(ReadAll(listPath()),
             QByteArray("[Default Applications]\napplication/x-bittorrent=TN_torrent.desktop;\n"));

    // The desktop tools are optional: where one is missing its check is left out and the rest of
    // the test still counts.
    if (!QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty()) {
        QProcess v;
        v.start(QStringLiteral("desktop-file-validate"), {entryPath()});
        QVERIFY(v.waitForFinished(20000));
        QVERIFY2(v.exitCode() == 0, v.readAllStandardOutput().constData());
    }

    // xdg-mime cannot read a quoted Exec itself and answers from the MIME
    // cache that update-desktop-database wrote.
    if (!QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty())
        QCOMPARE(xdgMimeDefault(), u"TN_torrent.desktop"_qs);
    else
        qWarning("xdg-mime not installed; default not checked with it");

    // A real launcher parses Exec back into the very program and the file.
    if (!QStandardPaths::findExecutable(QStringLiteral("gio")).isEmpty()) {
        const QString argsFile = m_root->path() + QStringLiteral("/args.txt");
        // The blank and the "$1" would show if the launcher split the file name or passed it
        // through a shell unquoted.
        const QString torrent = m_root->path() + QStringLiteral("/My Film $1.torrent");
        QVERIFY(WriteAll(torrent, "d4:infod4:name1:aee"));
        QProcessEnvironment env = toolEnvironment();
        // The recorder script learns its output file only from this variable, which gio hands on
        // to the program it starts.
        env.insert(QStringLiteral("TN_ARGS_FILE"), argsFile);
        QProcess gio;
        gio.setProcessEnvironment(env);
        gio.start(QStringLiteral("gio"), {QStringLiteral("launch"), entryPath(), torrent});
        QVERIFY(gio.waitForFinished(20000));
        // gio may finish before the program it launched has written anything, so the test waits
        // for the file. The shell creates that file before printf fills it, hence the second wait,
        // for the content.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(argsFile), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(ReadAll(argsFile), QFile::encodeName(torrent) + '\n', 10000);
    } else {
        qWarning("gio not installed; Exec not launched");
    }
}

void TestAssociation::registerKeepsOtherDefaults()
{
    // An earlier handler that really exists, and lines of other groups.
    const QString exe = m_root->path() + QStringLiteral("/bin/tarnview");
    QVERIFY(MakeRecorderScript(exe));
    // The entry file has to exist, not just its name in the list: after ours is removed, the
    // lookup at the end must find a handler it can really use.
    QVERIFY(WriteAll(dataHome() + QStringLiteral("/applications/other.desktop"),
                     "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %f\n"
                     "MimeType=application/x-bittorrent;\n"));
    // The torrent line stands between two others, which shows that it is changed in place and not
    // moved to the top of the group.
    const QByteArray before = "[Added Associations]\nvideo/mp4=player.desktop;\n\n"
                              "[Default Applications]\ntext/html=web.desktop;\n"
                              "application/x-bittorrent=other.desktop;\nimage/png=viewer.desktop;\n";
    QVERIFY(WriteAll(listPath(), before));

    QVERIFY(RegisterTorrentAssociation(exe, kSourceIcon));

    QCOMPARE(ReadAll(listPath()),
             QByteArray("[Added Associations]\nvideo/mp4=player.desktop;\n\n"
                        "[Default Applications]\ntext/html=web.desktop;\n"
                        "application/x-bittorrent=TN_torrent.desktop;other.desktop;\n"
                        "image/png=viewer.desktop;\n"));
    // This path has no special characters, so it appears without quotes.
    QCOMPARE(EntryLine(ReadAll(entryPath()), "Exec"), QFile::encodeName(exe) + " %f");

    if (QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty())
        QSKIP("xdg-mime not installed");
    // Without the cache the answer must come from mimeapps.list itself.
    QFile::remove(dataHome() + QStringLiteral("/applications/mimeinfo.cache"));
    QCOMPARE(xdgMimeDefault(), u"TN_torrent.desktop"_qs);

    // Gone again: the earlier choice takes over.
    QVERIFY(RemoveTorrentAssociation());
    // Cleared again so that a cache present at this point cannot answer in place of the list.
    // Removing a file that is not there does no harm.
    QFile::remove(dataHome() + QStringLiteral("/applications/mimeinfo.cache"));
    // The list still names our entry first, but its file is gone, so the lookup moves on to the
    // next name on the line.
    QCOMPARE(xdgMimeDefault(), u"other.desktop"_qs);
}

void TestAssociation::registerCreatesMissingList()
{
    const QString exe = m_root->path() + QStringLiteral("/bin/tarnview");
    QVERIFY(MakeRecorderScript(exe));
    // Guards the premise: if init ever created this folder, the test would no longer show that
    // registering makes it.
    QVERIFY(!QFileInfo::exists(configHome()));

    QVERIFY(RegisterTorrentAssociation(exe, kSourceIcon));

    QCOMPARE(ReadAll(listPath()),
             QByteArray("[Default Applications]\napplication/x-bittorrent=TN_torrent.desktop;\n"));
    // Registering twice changes nothing.
    QVERIFY(RegisterTorrentAssociation(exe, kSourceIcon));
    QCOMPARE(ReadAll(listPath()),
             QByteArray("[Default Applications]\napplication/x-bittorrent=TN_torrent.desktop;\n"));
}

void TestAssociation::registerFollowsLinkedList()
{
    // A list kept elsewhere and linked in (as dotfile managers do) stays a
    // link; the file it points to gets the change.
    const QString real = m_root->path() + QStringLiteral("/dotfiles/mimeapps.list");
    QVERIFY(WriteAll(real, "[Default Applications]\ntext/html=web.desktop;\n"));
    // The folder must be there before the link can be made in it. In the call to QFile::link the
    // existing file comes first and the name of the link second.
    QVERIFY(QDir().mkpath(configHome()));
    QVERIFY(QFile::link(real, listPath()));

    // Neither the program nor an icon exists here. Registering must succeed all the same, as only
    // the list matters in this test.
    QVERIFY(RegisterTorrentAssociation(m_root->path() + QStringLiteral("/bin/tarnview"), QString()));

    // Saving by renaming a new file over the path would replace the link with a plain file and
    // leave the linked one stale; these two checks catch that.
    QVERIFY(QFileInfo(listPath()).isSymLink());
    QCOMPARE(ReadAll(real), QByteArray("[Default Applications]\n"
                                       "application/x-bittorrent=TN_torrent.desktop;\n"
                                       "text/html=web.desktop;\n"));
}

void TestAssociation::removeLeavesListAlone()
{
    const QString exe = m_root->path() + QStringLiteral("/bin/tarnview");
    QVERIFY(MakeRecorderScript(exe));
    QVERIFY(RegisterTorrentAssociation(exe, kSourceIcon));
    // Taken after registering, so it includes our line. Removing must delete the entry file yet
    // leave this text as it is, byte for byte.
    const QByteArray list = ReadAll(listPath());
    QVERIFY(QFileInfo::exists(entryPath()));

    QVERIFY(RemoveTorrentAssociation());
    QVERIFY(!QFileInfo::exists(entryPath()));
    QCOMPARE(ReadAll(listPath()), list);
    // Nothing left to remove is no failure.
    QVERIFY(RemoveTorrentAssociation());
}

void TestAssociation::dataHomeUnusable()
{
    // "applications" is a file, so no entry can be written there (also not
    // as root). The default must then not point at a missing entry.
    QVERIFY(WriteAll(dataHome() + QStringLiteral("/applications"), "not a folder"));
    const QByteArray before = "[Default Applications]\ntext/html=web.desktop;\n";
    QVERIFY(WriteAll(listPath(), before));

    // The failure has to be reported and the list left untouched. Were the list changed before the
    // entry is known to be written, torrents would have a default that cannot start.
    QVERIFY(!RegisterTorrentAssociation(m_root->path() + QStringLiteral("/bin/tarnview"),
                                        kSourceIcon));
    QCOMPARE(ReadAll(listPath()), before);
}

void TestAssociation::dataHomeReadOnly()
{
    QVERIFY(QDir().mkpath(dataHome() + QStringLiteral("/applications")));
    // Permission bits do not stop root, so under a root account the write would succeed and the
    // expected failure would never come.
    tarnview::testing::runWherePermissionsBind({m_root->path()}, [this] {
        // Read and execute without write: the folder can be listed and entered, but no file can be
        // created in it.
        QVERIFY(QFile::setPermissions(dataHome() + QStringLiteral("/applications"),
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const bool ok = RegisterTorrentAssociation(m_root->path() + QStringLiteral("/bin/tarnview"),
                                                   kSourceIcon);
        // Write permission returns before any check, because a failed QVERIFY leaves the lambda at
        // once and would leave the folder read-only for cleanup. That is why the result is kept in
        // ok and tested afterwards.
        QFile::setPermissions(dataHome() + QStringLiteral("/applications"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(!ok);
        QVERIFY(!QFileInfo::exists(entryPath()));
        QVERIFY(!QFileInfo::exists(listPath()));
    });
}

void TestAssociation::xdgFallbacks_data()
{
    QTest::addColumn<QByteArray>("xdgValue"); // null: unset
    QTest::newRow("unset") << QByteArray();
    // An array made from "" is empty but not null, so the test sets the variable to an empty value
    // instead of unsetting it. The XDG rules treat both alike and ignore relative paths, so all
    // three rows expect the same folders.
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("relative") << QByteArray("relative/dir");
}

void TestAssociation::xdgFallbacks()
{
    QFETCH(QByteArray, xdgValue);
    const QString home = m_root->path() + QStringLiteral("/home");
    QVERIFY(QDir().mkpath(home));
    // The fallbacks start from HOME, so it must point into the root before anything is registered,
    // or the test would write to the real home folder.
    qputenv("HOME", QFile::encodeName(home));
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        // init has set both variables, so the "unset" row has to take them away explicitly.
        if (xdgValue.isNull())
            qunsetenv(name);
        else
            qputenv(name, xdgValue);
    }

    QCOMPARE(XdgDataHome(), home + QStringLiteral("/.local/share"));
    QCOMPARE(XdgConfigHome(), home + QStringLiteral("/.config"));
    QVERIFY(RegisterTorrentAssociation(home + QStringLiteral("/bin/tarnview"), kSourceIcon));
    QVERIFY(QFileInfo::exists(home + QStringLiteral("/.local/share/applications/TN_torrent.desktop")));
    QVERIFY(QFileInfo::exists(home + QStringLiteral("/.config/mimeapps.list")));
    QVERIFY(QFileInfo::exists(
        home + QStringLiteral("/.local/share/icons/hicolor/256x256/apps/tarnview.png")));
}

void TestAssociation::installedProgramGoneLeavesNoBrokenDefault_data()
{
    QTest::addColumn<bool>("otherHandler"); // a second program for torrents on the system
    QTest::addColumn<bool>("unticked");     // the user unticks instead of removing the package
    // The two flags are independent, and the four rows cover each combination.
    QTest::newRow("package removed, another handler") << true << false;
    QTest::newRow("package removed, no other handler") << false << false;
    QTest::newRow("unticked, another handler") << true << true;
    QTest::newRow("unticked, no other handler") << false << true;
}

// The program as the package installs it (a prefix with bin/tarnview and the
// package's TN_torrent.desktop), associated, then the package removed (or the
// box unticked): xdg-open of a .torrent, run as under a bare window manager,
// then does what it does on a system that never had the association: the
// other handler opens the file, or the same "nothing to open it with" as
// before. A per-user entry left behind would make it fail instead.
void TestAssociation::installedProgramGoneLeavesNoBrokenDefault()
{
    QFETCH(bool, otherHandler);
    QFETCH(bool, unticked);
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        QSKIP("xdg-open not installed");
    const QString root = m_root->path();
    // The usual layout with bin and share side by side matters: SystemTorrentEntry is later given
    // only the program's path and must come up with the entry under share.
    const QString prefix = root + QStringLiteral("/usr");
    const QString program = prefix + QStringLiteral("/bin/tarnview");
    const QString installedEntry = prefix + QStringLiteral("/share/applications/TN_torrent.desktop");
    const QString record = root + QStringLiteral("/opened.txt");
    // Each stand-in program writes its name and its arguments to `record`.
    const auto makeProgram = [&](const QString &path, const QByteArray &name) {
        // The line starts with the program's name, so the record tells who opened the file. It is
        // appended to, so if two programs ran, both would show and the comparison would fail.
        return WriteAll(path, "#!/bin/sh\nprintf '" + name + " %s\\n' \"$@\" >> \"$TN_RECORD\"\n")
            && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    };
    QVERIFY(makeProgram(program, "tarnview"));
    QVERIFY(makeProgram(root + QStringLiteral("/bin/browser"), "browser"));
    QVERIFY(QDir().mkpath(QFileInfo(installedEntry).absolutePath()));
    // Uses the entry that the source tree provides, so the test covers its real content.
    // QFile::copy makes no folders, hence the mkpath before it.
    QVERIFY(QFile::copy(QStringLiteral(TARNVIEW_SOURCE_DIR "/data/TN_torrent.desktop"), installedEntry));
    const QString otherApps = root + QStringLiteral("/sysdata/applications");
    // The other handler lives in the system folder, not in the user's, so nothing the association
    // does in the user's data folder should affect it.
    if (otherHandler) {
        QVERIFY(makeProgram(root + QStringLiteral("/bin/other"), "other"));
        QVERIFY(WriteAll(otherApps + QStringLiteral("/other.desktop"),
                         "[Desktop Entry]\nType=Application\nName=Other\nExec=" + QFile::encodeName(root)
                             + "/bin/other %f\nMimeType=application/x-bittorrent;\n"));
        // As the system's own packages leave it: its MIME cache made.
        QProcess::execute(QStringLiteral("update-desktop-database"), {QStringLiteral("--quiet"), otherApps});
    }
    const QString torrent = root + QStringLiteral("/film.torrent");
    QVERIFY(WriteAll(torrent, "d8:announce26:http://127.0.0.1:1/announce4:infod6:lengthi1e4:name1:a"
                              "12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee"));

    // The package's program is on the PATH and its data folder in XDG_DATA_DIRS.
    const QString path = prefix + QStringLiteral("/bin:") + QString::fromLocal8Bit(m_savedPath);
    const QString dataDirs = prefix + QStringLiteral("/share:") + root + QStringLiteral("/sysdata");
    // Set in this process for the association code, and again in env below for xdg-open. The two
    // must agree, or one would see the package and the other not.
    qputenv("PATH", QFile::encodeName(path));
    qputenv("XDG_DATA_DIRS", QFile::encodeName(dataDirs));
    QProcessEnvironment env = toolEnvironment();
    env.insert(QStringLiteral("PATH"), path);
    // Must come after toolEnvironment, which names the system folder alone. Without this xdg-open
    // would not find the package's entry.
    env.insert(QStringLiteral("XDG_DATA_DIRS"), dataDirs);
    env.insert(QStringLiteral("TN_RECORD"), record);
    // The last resort of xdg-open, harmless and seen.
    env.insert(QStringLiteral("BROWSER"), root + QStringLiteral("/bin/browser"));
    if (!env.contains(QStringLiteral("DISPLAY")))
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0")); // xdg-open asks the MIME lookup only then
    // Drops the variables that would lead to the tester's own session, so the outcome rests on the
    // files in the root.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // An exit code of -1 stands for a run that did not finish, so a timeout cannot pass for a
    // result.
    struct Outcome {
        int exitCode = -1;
        QByteArray opened;
        QByteArray errors;
    };
    const auto open = [&] {
        // The programs append to the record, so it is cleared first; otherwise the previous run's
        // line would count for this one.
        QFile::remove(record);
        QProcess xdgOpen;
        xdgOpen.setProcessEnvironment(env);
        xdgOpen.start(QStringLiteral("xdg-open"), {torrent});
        Outcome outcome;
        if (!xdgOpen.waitForFinished(60000))
            return outcome;
        outcome.exitCode = xdgOpen.exitCode();
        outcome.opened = ReadAll(record);
        outcome.errors = xdgOpen.readAllStandardError();
        return outcome;
    };

    const Outcome never = open();
    QCOMPARE(never.exitCode, 0);
    QCOMPARE(never.opened, (otherHandler ? QByteArray("other ") : QByteArray("browser ")) + QFile::encodeName(torrent) + '\n');

    // Shows that the installed entry is found from the program's path. Registering relies on it,
    // as the next checks expect no entry or icons in the user's folder.
    QCOMPARE(SystemTorrentEntry(program), installedEntry);
    QVERIFY(RegisterTorrentAssociation(program, kSourceIcon, kSourceIcon48));
    QVERIFY(!QFileInfo::exists(entryPath())); // the package's entry, no copy of ours
    QVERIFY(!QFileInfo::exists(dataHome() + QStringLiteral("/icons")));
    const Outcome associated = open();
    QCOMPARE(associated.exitCode, 0);
    QCOMPARE(associated.opened, "tarnview " + QFile::encodeName(torrent) + '\n');

    // The two ways to end the association differ in what remains: unticking leaves the program and
    // its entry installed, removing the package leaves only the user's files.
    if (unticked) {
        // Here the package's entry is still there, unlike in removeLeavesListAlone. A default that
        // still led to it would go on opening tarnview, and the comparison with the baseline would
        // fail.
        QVERIFY(RemoveTorrentAssociation());
    } else {
        // What dpkg does: the package's files go, the user's stay.
        QVERIFY(QFile::remove(program));
        QVERIFY(QFile::remove(installedEntry));
    }
    const Outcome after = open();
    // Compared with the first run rather than with fixed values, so it holds for each row. The
    // error output is included, because a leftover default could add a complaint even if the right
    // program opens the file.
    QCOMPARE(after.exitCode, never.exitCode);
    QCOMPARE(after.opened, never.opened);
    QCOMPARE(after.errors, never.errors);
    // Ticked again, the program opens torrents again.
    if (unticked) {
        // Possible only in the unticked rows, as in the others the program itself has been
        // deleted.
        QVERIFY(RegisterTorrentAssociation(program, kSourceIcon));
        QCOMPARE(open().opened, "tarnview " + QFile::encodeName(torrent) + '\n');
    }
}

// The guiless main creates a QCoreApplication, so the test runs without a display. The moc file is
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestAssociation)
#include "tst_association.moc"
