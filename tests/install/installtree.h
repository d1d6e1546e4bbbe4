// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

namespace tarnview::testing {

// Writes `bytes` to `path`, making its folder when missing.
inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    // The result needs no check of its own: if the folder is still missing, the open below fails.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Opening for writing empties an existing file first. A short write counts as failure, and the
    // file is closed when the function returns.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Gives a marker text when the file cannot be opened, so a missing file never compares equal to an
// empty one and the failed comparison shows why.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Runs `program` (no shell) and waits for it; its output, both channels,
// goes to `output`. True when it ended with exit code 0.
inline bool runTool(const QString &program, const QStringList &arguments, QString *output = nullptr,
                    int timeoutMs = 120000)
{
    QProcess process;
    // One merged channel keeps error messages in the same text that callers print when a check
    // fails.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // False when the time runs out and also when the program could not be started; a process still
    // running is killed as the QProcess goes out of scope.
    const bool finished = process.waitForFinished(timeoutMs);
    if (output) {
        *output = QString::fromUtf8(process.readAll());
        // UnknownError is the value QProcess holds while nothing has gone wrong, so the error text
        // is added only after a failed start, a crash or a timeout.
        if (process.error() != QProcess::UnknownError)
            *output += process.errorString();
    }
    // The exit code means something only after a normal exit, so that is tested first.
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Installs the build into `prefix` with `cmake --install`; its output goes to `output`.
inline bool installBuild(const QString &prefix, QString *output)
{
#if defined(TARNVIEW_CMAKE) && defined(TARNVIEW_BUILD_DIR)
    return runTool(QStringLiteral(TARNVIEW_CMAKE),
                   {QStringLiteral("--install"), QStringLiteral(TARNVIEW_BUILD_DIR), QStringLiteral("--prefix"), prefix},
                   output);
#else
    // Without both build definitions this reports failure with a reason, so a caller's check shows
    // the text.
    Q_UNUSED(prefix);
    *output = QStringLiteral("not built with the install layout");
    return false;
#endif
}

// Every file below `root` (links included, folders not), relative to it, sorted.
inline QStringList filesUnder(const QString &root)
{
    QStringList files;
    // System brings in links whose target is missing, and Hidden brings in names that start with a
    // dot.
    QDirIterator it(root, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    // Cuts the root and one slash: with root "/tmp/x", "/tmp/x/bin/a" becomes "bin/a". The root
    // must therefore come without a trailing slash.
    while (it.hasNext())
        files << it.next().mid(root.size() + 1);
    files.sort();
    return files;
}

// What an install of the program puts below its prefix, sorted.
inline QStringList installedFiles()
{
    const QString bin = QStringLiteral(TARNVIEW_INSTALL_BINDIR "/");
    const QString helpers = QStringLiteral(TARNVIEW_INSTALL_HELPERDIR "/");
    const QString share = QStringLiteral(TARNVIEW_INSTALL_DATAROOTDIR "/");
    // Compared for exact equality with a package's content, so a change to the install rules needs
    // the same change here. The systemd units have a fixed place under lib and do not follow the
    // folder macros.
    QStringList files = {
        bin + QStringLiteral("tarnview"),
        bin + QStringLiteral("tarnview-infohash"),
        bin + QStringLiteral("tarnview-seed"),
        helpers + QStringLiteral("libseedhash.so"),
        helpers + QStringLiteral("libtnwin.so"),
        helpers + QStringLiteral("tarnview-mediaprobe"),
        helpers + QStringLiteral("tarnview-service"),
        share + QStringLiteral("applications/tarnview.desktop"),
        share + QStringLiteral("applications/TN_torrent.desktop"),
        share + QStringLiteral("icons/hicolor/scalable/apps/tarnview.svg"),
        share + QStringLiteral("metainfo/org.tarnview.tarnview.metainfo.xml"),
        share + QStringLiteral("tarnview/Setting.ini"),
        share + QStringLiteral("doc/tarnview/copyright"),
        share + QStringLiteral("doc/tarnview/changelog.Debian.gz"),
        share + QStringLiteral("lintian/overrides/tarnview"),
        share + QStringLiteral("man/man1/tarnview.1.gz"),
        share + QStringLiteral("man/man1/tarnview-seed.1.gz"),
        share + QStringLiteral("man/man1/tarnview-infohash.1.gz"),
        QStringLiteral("lib/systemd/system/tarnview-service.service"),
        QStringLiteral("lib/systemd/user/tarnview-service.service"),
    };
    // arg() fills both places of %1, so 48 gives "48x48". The nine sizes bring the list to 29
    // files.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512})
        files << share + QStringLiteral("icons/hicolor/%1x%1/apps/tarnview.png").arg(size);
    files.sort();
    return files;
}

} // namespace tarnview::testing
