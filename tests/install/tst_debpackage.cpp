// SPDX-License-Identifier: GPL-3.0-or-later
// The Debian package made from the build: its control fields, its worked-out
// dependencies, the files it installs, and programs that find their private
// libraries once unpacked. Nothing is installed on this machine.
#include "installtree.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace tarnview::testing;

// Builds the Debian package once and examines it with outside tools, without installing it.
// initTestCase fills the three members the tests share: the temporary folder, the path of the
// package in it and the text of its control fields. The field and dependency tests read that text,
// the others open the package itself, and the library test also unpacks it into the temporary
// folder. The machine needs cpack, dpkg, lintian, tar, gzip and ldd.
class TestDebPackage : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before the other slots and skips them all when a check in it fails, so
    // they can rely on the package being there.
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QString output;
        // The -B folder keeps the package out of the build tree, and the limit is four minutes
        // where runTool's default is two.
        QVERIFY2(runTool(QStringLiteral(TARNVIEW_CPACK),
                         {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                          QStringLiteral(TARNVIEW_BUILD_DIR "/CPackConfig.cmake"), QStringLiteral("-B"), m_root.path()},
                         &output, 240000),
                 qPrintable(output));
        const QStringList debs = QDir(m_root.path()).entryList({QStringLiteral("tarnview_*.deb")}, QDir::Files);
        // Exactly one package must match; this also makes the first() below valid, since a failed
        // comparison returns here.
        QCOMPARE(debs.size(), 1);
        m_deb = m_root.filePath(debs.first());
        // Without field names dpkg-deb prints the whole control text, which fieldValue() then
        // searches.
        QVERIFY2(runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), m_deb}, &m_control), qPrintable(m_control));
    }

    void controlFields_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("pattern"); // the field's whole value
        QString arch;
        // The expected architecture is that of the machine running the test. The tool ends its
        // answer with a line break, hence the trimmed() below.
        runTool(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}, &arch);
        QTest::newRow("Package") << "Package" << "tarnview";
        // The value is used as a pattern, so the version's dots are escaped; otherwise each would
        // match any character. The "-1" is the Debian revision.
        QTest::newRow("Version") << "Version" << QRegularExpression::escape(QStringLiteral(TARNVIEW_VERSION "-1"));
        QTest::newRow("Architecture") << "Architecture" << arch.trimmed();
        QTest::newRow("Section") << "Section" << "video";
        QTest::newRow("Maintainer") << "Maintainer" << ".+ <.+@.+>";
    }

    void controlFields()
    {
        QFETCH(QString, field);
        QFETCH(QString, pattern);
        // The anchors make the pattern cover the whole value, so "tarnview" would not accept
        // "tarnview-seed".
        QVERIFY2(fieldValue(field).contains(QRegularExpression(u'^' + pattern + u'$')),
                 qPrintable(field + QStringLiteral(": ") + fieldValue(field)));
    }

    void dependencies_data()
    {
        // Alternatives joined by "|" form one entry, because Depends is split only at its commas.
        QTest::addColumn<QString>("dependency"); // one entry of Depends, versions left out
        // Worked out from the linked libraries...
        QTest::newRow("C library") << "libc6";
        QTest::newRow("browser engine") << "libqt6webenginewidgets6";
        QTest::newRow("browser engine's helper process") << "libqt6webenginecore6-bin";
        QTest::newRow("torrent engine") << "libtorrent-rasterbar2.0";
        QTest::newRow("history database") << "libsqlite3-0";
        QTest::newRow("HTTP client") << "libcurl4";
        QTest::newRow("media probe") << "libavformat59";
        // ...and what the program needs without linking it.
        QTest::newRow("font for the Chinese texts") << "fonts-wqy-microhei | fonts-noto-cjk";
        QTest::newRow("desktop tools") << "xdg-utils";
        QTest::newRow("video converter") << "ffmpeg";
    }

    void dependencies()
    {
        QFETCH(QString, dependency);
        QStringList entries;
        // Each entry loses its version condition, so "libc6 (>= 2.34)" becomes "libc6". The lookup
        // below compares whole entries, so a longer package name that merely starts the same does
        // not pass.
        for (const QString &entry : fieldValue(QStringLiteral("Depends")).split(u','))
            entries << entry.trimmed().remove(QRegularExpression(QStringLiteral(" \\([^)]*\\)")));
        QVERIFY2(entries.contains(dependency), qPrintable(entries.join(u'\n')));
    }

    void installsWhatTheDesktopNeeds()
    {
        QString listing;
        QVERIFY2(runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), m_deb}, &listing), qPrintable(listing));
        QStringList files;
        for (const QString &line : listing.split(u'\n', Qt::SkipEmptyParts)) {
            // The first character of a listing line is the kind of entry: "-" is a file and "l" a
            // link, while folders, marked "d", are left out. The text after " ./usr/" is kept and
            // a link's target cut off. A file outside /usr gives an empty string, which makes the
            // comparison below fail.
            if (line.startsWith(u'-') || line.startsWith(u'l'))
                files << line.section(QStringLiteral(" ./usr/"), 1).section(QStringLiteral(" -> "), 0, 0);
        }
        files.sort();
        // Equality catches a file too many as well as one missing; both lists are sorted the same
        // way.
        QCOMPARE(files, installedFiles());
    }

    // What Debian's own checker says of the package: nothing, errors and
    // warnings alike (the few tags the package overrides say why in its
    // overrides file).
    void lintianFindsNothing()
    {
        QString report;
        // A display limit of 0 makes lintian print every case of a tag instead of stopping after
        // the first few.
        runTool(QStringLiteral("lintian"), {QStringLiteral("--tag-display-limit"), QStringLiteral("0"), m_deb}, &report,
                240000);
        QStringList findings;
        for (const QString &line : report.split(u'\n', Qt::SkipEmptyParts)) {
            // Only errors and warnings count; lines of lower rank, such as "I: ", are passed over.
            if (line.startsWith(QStringLiteral("E: ")) || line.startsWith(QStringLiteral("W: ")))
                findings << line;
        }
        QVERIFY2(findings.isEmpty(), qPrintable(findings.join(u'\n')));
    }

    // Every licence the copyright file names has its text there, or the name
    // of the copy Debian keeps in /usr/share/common-licenses: none is left to
    // a file of an npm package that the package does not ship.
    void copyrightCarriesEveryLicence()
    {
        QString content;
        // The argument after the script becomes "$0", so the package path needs no quoting inside
        // the script. The O in tar's options sends the file to standard output instead of the
        // disk.
        QVERIFY2(runTool(QStringLiteral("sh"),
                         {QStringLiteral("-c"),
                          QStringLiteral("dpkg-deb --fsys-tarfile \"$0\" | tar -xOf - ./usr/share/doc/tarnview/copyright"),
                          m_deb},
                         &content),
                 qPrintable(content));
        // Collects the licence names used in Files paragraphs, while texts maps a name to the body
        // of its own License paragraph; the loop at the end looks up each of the former in the
        // latter.
        QSet<QString> named;
        QHash<QString, QString> texts;
        // Paragraphs are divided by empty lines. Within a licence text the format writes an empty
        // line as " .", so a text is not torn apart here.
        for (const QString &paragraph : content.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
            const QString first = paragraph.section(u'\n', 0, 0);
            // The multiline option lets ^ and $ match at every line, because in a Files paragraph
            // the License line is not the first one.
            const QRegularExpressionMatch license =
                QRegularExpression(QStringLiteral("^License: (.+)$"), QRegularExpression::MultilineOption).match(paragraph);
            if (first.startsWith(QStringLiteral("Format: ")))
                continue; // the header
            QVERIFY2(license.hasMatch(), qPrintable(paragraph));
            if (first.startsWith(QStringLiteral("Files: "))) {
                const QString expression = license.captured(1);
                // Takes an expression apart: "MIT or (Apache-2.0 and ISC)" gives the names MIT,
                // Apache-2.0 and ISC.
                for (const QString &word : expression.split(QRegularExpression(QStringLiteral("[ ()]+")), Qt::SkipEmptyParts))
                    if (word != u"and" && word != u"or")
                        named.insert(word);
            } else if (first.startsWith(QStringLiteral("License: "))) {
                // The name is the key and everything below the first line is the text.
                texts.insert(license.captured(1), paragraph.section(u'\n', 1));
            }
        }
        QVERIFY(named.contains(QStringLiteral("Apache-2.0"))); // the npm packages' licences are there at all
        // Without a minimum, a parse that found no names would let the loop below pass with
        // nothing checked.
        QVERIFY(named.size() > 5);
        for (const QString &name : named) {
            QVERIFY2(texts.contains(name), qPrintable(name + QStringLiteral(" has no License paragraph")));
            const QString text = texts.value(name);
            // The name must be followed by a full stop, which is not captured:
            // "/usr/share/common-licenses/Apache-2.0." gives "Apache-2.0", as the match gives back
            // only the last dot.
            const QRegularExpressionMatch common =
                QRegularExpression(QStringLiteral("/usr/share/common-licenses/([A-Za-z0-9.+-]+)\\.")).match(text);
            // A reference must lead to a file that exists on this machine. Otherwise the paragraph
            // needs at least three line breaks, so that a one-line pointer to somewhere else
            // fails.
            if (common.hasMatch())
                QVERIFY2(QFileInfo::exists(QStringLiteral("/usr/share/common-licenses/") + common.captured(1)),
                         qPrintable(name + u' ' + text));
            else // the text itself, a few paragraphs of it
                QVERIFY2(text.count(u'\n') >= 3 && !text.contains(QStringLiteral("npm package")),
                         qPrintable(name + u'\n' + text));
        }
    }

    // The manual pages are made from the commands' own help, in Chinese too.
    void manualPagesHoldTheHelp_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("text");
        QTest::newRow("tarnview") << "tarnview" << QStringLiteral(u"用法 (usage): tarnview");
        QTest::newRow("tarnview-seed") << "tarnview-seed" << QStringLiteral("--upload-kbps N");
        // The search runs over the page's source and not its rendered form, so the hyphen appears
        // as roff's "\-" here.
        QTest::newRow("tarnview-infohash") << "tarnview-infohash" << QStringLiteral("usage: tarnview\\-infohash FILE");
    }

    void manualPagesHoldTheHelp()
    {
        QFETCH(QString, page);
        QFETCH(QString, text);
        QString content;
        // For "tarnview" the name becomes tarnview.1.gz, which is unpacked in the pipe without
        // leaving a file behind.
        QVERIFY2(runTool(QStringLiteral("sh"),
                         {QStringLiteral("-c"), QStringLiteral("dpkg-deb --fsys-tarfile \"$0\" | tar -xOf - ./usr/share/man/man1/"
                                                               "%1.1.gz | gzip -dc")
                                                    .arg(page),
                          m_deb},
                         &content),
                 qPrintable(content));
        QVERIFY2(content.contains(text), qPrintable(content.left(2000)));
    }

    void unpackedProgramsFindTheirLibraries_data()
    {
        // Paths are relative to /usr, as the install macros give them.
        QTest::addColumn<QString>("file");
        QTest::newRow("tarnview") << TARNVIEW_INSTALL_BINDIR "/tarnview";
        QTest::newRow("libseedhash.so") << TARNVIEW_INSTALL_HELPERDIR "/libseedhash.so";
        QTest::newRow("tarnview-service") << TARNVIEW_INSTALL_HELPERDIR "/tarnview-service";
        QTest::newRow("tarnview-mediaprobe") << TARNVIEW_INSTALL_HELPERDIR "/tarnview-mediaprobe";
    }

    void unpackedProgramsFindTheirLibraries()
    {
        QFETCH(QString, file);
        const QString tree = m_root.filePath(QStringLiteral("unpacked"));
        // The first row unpacks the package and the later ones reuse the tree, which also lets a
        // single row run on its own.
        if (!QFileInfo::exists(tree)) {
            QString output;
            QVERIFY2(runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("--extract"), m_deb, tree}, &output),
                     qPrintable(output));
        }
        QString libraries;
        // ldd lists the libraries a file needs and where the loader finds them, or "not found".
        QVERIFY2(runTool(QStringLiteral("ldd"), {tree + QStringLiteral("/usr/") + file}, &libraries), qPrintable(libraries));
        QVERIFY2(!libraries.contains(QStringLiteral("not found")), qPrintable(libraries));
        // The private library comes from the package, never from the build folder.
        const QRegularExpression tnwin(QStringLiteral("libtnwin\\.so => (\\S+)"));
        // Captures the path up to the next space. A file that does not link this library has no
        // such line, and then only the general checks apply.
        const QRegularExpressionMatch found = tnwin.match(libraries);
        if (found.hasMatch())
            QCOMPARE(QFileInfo(found.captured(1)).canonicalFilePath(),
                     QFileInfo(tree + QStringLiteral("/usr/" TARNVIEW_INSTALL_HELPERDIR "/libtnwin.so")).canonicalFilePath());
        QVERIFY2(!libraries.contains(QStringLiteral(TARNVIEW_BUILD_DIR)), qPrintable(libraries));
    }

private:
    // Returns the rest of the first line that starts with the field's name, so "Section: video"
    // gives "video". A missing field gives an empty string, and continuation lines are not
    // included. The name goes into the pattern as it is, so it must hold no special characters.
    QString fieldValue(const QString &field) const
    {
        const QRegularExpression line(u'^' + field + QStringLiteral(": (.*)$"), QRegularExpression::MultilineOption);
        return line.match(m_control).captured(1).trimmed();
    }

    // Owns everything the tests write, the package and the unpacked tree, and removes it when the
    // test object is destroyed.
    QTemporaryDir m_root;
    QString m_deb;
    QString m_control;
};

// Starts a QCoreApplication only, so no display is needed. The class is defined in a .cpp file, so
// its moc output has to be included below.
QTEST_GUILESS_MAIN(TestDebPackage)
#include "tst_debpackage.moc"
