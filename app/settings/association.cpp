// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/association.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace tarnview {

namespace {

constexpr int kDatabaseToolWaitMs = 5000;

// An XDG base-directory variable; relative values are invalid and ignored.
QString XdgDir(const char *variable, const QString &fallbackUnderHome)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::homePath() + u'/' + fallbackUnderHome;
}

QString ApplicationsDir()
{
    return XdgDataHome() + QStringLiteral("/applications");
}

// Replaces `path` with `content` in one step: the data goes to a temporary
// file beside it that is renamed over the old one, so a crash or a full disk
// never leaves a half-written file behind.
bool WriteFileAtomically(const QString &path, const QByteArray &content)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool InstallIcon(const QString &source, const QString &size)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QByteArray png = in.readAll();
    if (png.isEmpty())
        return false;
    const QString target = XdgDataHome() + QStringLiteral("/icons/hicolor/") + size
        + QStringLiteral("/apps/tarnview.png");
    return WriteFileAtomically(target, png);
}

// Lets the desktop's MIME cache of `dir` catch up. Only the tool itself is
// started, never a shell; a tool that hangs is killed after a short wait.
void RefreshDesktopDatabase(const QString &dir)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("update-desktop-database"));
    if (tool.isEmpty())
        return;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(tool, {QStringLiteral("--quiet"), dir});
    if (!process.waitForStarted(kDatabaseToolWaitMs))
        return;
    if (!process.waitForFinished(kDatabaseToolWaitMs)) {
        process.kill();
        process.waitForFinished(1000);
    }
}

// A line without its line end and surrounding blanks.
QByteArray Bare(const QByteArray &line)
{
    return line.trimmed();
}

bool IsGroupHeader(const QByteArray &bare)
{
    return bare.startsWith('[');
}

// The key of a "key=value" line, or empty for comments and other lines.
QByteArray KeyOf(const QByteArray &bare)
{
    if (bare.isEmpty() || bare.startsWith('#'))
        return {};
    const qsizetype eq = bare.indexOf('=');
    if (eq <= 0)
        return {};
    return bare.left(eq).trimmed();
}

QByteArray ValueOf(const QByteArray &bare)
{
    return bare.mid(bare.indexOf('=') + 1).trimmed();
}

// Our id first, then the ids that were listed before (minus ours), so the
// earlier choice stays as the fallback once our entry is gone.
QByteArray NewDefaultValue(const QByteArray &oldValue, const QByteArray &desktopId)
{
    QByteArray value = desktopId + ';';
    for (const QByteArray &id : oldValue.split(';')) {
        const QByteArray trimmed = id.trimmed();
        if (!trimmed.isEmpty() && trimmed != desktopId)
            value += trimmed + ';';
    }
    return value;
}

// $XDG_DATA_DIRS, or the two folders it means when unset; relative entries
// are invalid and left out.
QStringList XdgDataDirs()
{
    QStringList dirs;
    for (const QString &dir : qEnvironmentVariable("XDG_DATA_DIRS").split(u':', Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(dir))
            dirs << QDir::cleanPath(dir);
    if (dirs.isEmpty())
        dirs = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
    return dirs;
}

// The first word of an entry's Exec value, its quotes and their escapes
// undone (the first word is all a launcher needs to find the program).
QString ExecProgram(const QByteArray &entry)
{
    QString exec;
    bool inEntry = false;
    for (const QByteArray &raw : entry.split('\n')) {
        const QByteArray line = Bare(raw);
        if (IsGroupHeader(line))
            inEntry = line == "[Desktop Entry]";
        else if (inEntry && KeyOf(line) == "Exec")
            exec = QString::fromUtf8(ValueOf(line));
    }
    exec.replace(QStringLiteral("\\\\"), QStringLiteral("\\")); // the string layer
    QString program;
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (quoted && c == u'\\' && i + 1 < exec.size()) {
            program += exec.at(++i);
        } else if (c == u'"') {
            quoted = !quoted;
        } else if (!quoted && c == u' ') {
            if (!program.isEmpty())
                break;
        } else {
            program += c;
        }
    }
    return program;
}

QString CanonicalProgram(const QString &program)
{
    if (program.isEmpty())
        return {};
    const QString path = program.contains(u'/') ? program : QStandardPaths::findExecutable(program);
    return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
}

QByteArray ReadSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(64 * 1024);
}

// A per-user entry that hides the installed one of the same id: openers
// treat it as deleted, and it names no program a launcher could try.
QByteArray HidingEntry()
{
    return QByteArrayLiteral("[Desktop Entry]\nType=Application\nName=") + QStringLiteral(u"使用Tarnview直接播放").toUtf8()
        + QByteArrayLiteral("\nHidden=true\n");
}

bool IsHidingEntry(const QByteArray &entry)
{
    return entry.contains("\nHidden=true\n") && ExecProgram(entry).isEmpty();
}

} // namespace

QString XdgDataHome()
{
    return XdgDir("XDG_DATA_HOME", QStringLiteral(".local/share"));
}

QString XdgConfigHome()
{
    return XdgDir("XDG_CONFIG_HOME", QStringLiteral(".config"));
}

QString TorrentDesktopEntryPath()
{
    return ApplicationsDir() + u'/' + QLatin1StringView(kTorrentDesktopId);
}

QString DesktopExecQuote(const QString &path)
{
    if (path.isEmpty())
        return {};
    // Characters that make an argument need quotes (Desktop Entry rules).
    static const QString kReserved = QStringLiteral(" \t\n\r\"'\\><~|&;$*?#()`");
    bool needsQuotes = false;
    for (const QChar c : path) {
        if ((c.unicode() < 0x20 && c != u'\n' && c != u'\r' && c != u'\t') || c.unicode() == 0x7f)
            return {};
        needsQuotes = needsQuotes || kReserved.contains(c);
    }

    QString out;
    out.reserve(path.size() + 8);
    if (needsQuotes)
        out += u'"';
    for (const QChar c : path) {
        switch (c.unicode()) {
        case u'"':
        case u'`':
        case u'$':
            // \c for the quoting layer, its backslash doubled for the string layer.
            out += QStringLiteral("\\\\");
            out += c;
            break;
        case u'\\':
            out += QStringLiteral("\\\\\\\\");
            break;
        case u'%':
            out += QStringLiteral("%%");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        default:
            out += c;
        }
    }
    if (needsQuotes)
        out += u'"';
    return out;
}

QByteArray TorrentDesktopEntry(const QString &executablePath)
{
    const QString exec = DesktopExecQuote(executablePath);
    if (executablePath.isEmpty() || exec.isEmpty())
        return {};
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral(u"Name=使用Tarnview直接播放\n");
    text += QStringLiteral("Icon=tarnview\n");
    text += QStringLiteral("Exec=") + exec + QStringLiteral(" %f\n");
    // Once the program is gone (the package removed), openers that read
    // TryExec pass this entry over instead of failing on it.
    QString tryExec = executablePath;
    tryExec.replace(u'\\', QStringLiteral("\\\\"));
    text += QStringLiteral("TryExec=") + tryExec + u'\n';
    text += QStringLiteral("MimeType=") + QLatin1StringView(kTorrentMimeType)
        + QStringLiteral(";\n");
    text += QStringLiteral("NoDisplay=true\n");
    text += QStringLiteral("Terminal=false\n");
    return text.toUtf8();
}

namespace {

// `mimeapps` with `desktopId` first for `mimeType` in `group`, see
// WithDefaultApplication.
QByteArray WithFirstInGroup(const QByteArray &mimeapps, const QByteArray &kGroup, const QByteArray &mimeType,
                            const QByteArray &desktopId)
{

    QList<QByteArray> lines = mimeapps.split('\n');
    // split() leaves one empty piece after a final line end; put it back at the end.
    const bool endedWithNewline = mimeapps.isEmpty() || mimeapps.endsWith('\n');
    if (endedWithNewline)
        lines.removeLast();

    qsizetype header = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (Bare(lines[i]) == kGroup) {
            header = i;
            break;
        }
    }

    if (header < 0) {
        QByteArray out = mimeapps;
        if (!out.isEmpty() && !out.endsWith('\n'))
            out += '\n';
        if (!out.isEmpty() && !out.endsWith("\n\n"))
            out += '\n';
        out += kGroup + '\n' + mimeType + '=' + desktopId + ";\n";
        return out;
    }

    const QByteArray eol = lines[header].endsWith('\r') ? QByteArrayLiteral("\r") : QByteArray();
    bool replaced = false;
    qsizetype i = header + 1;
    while (i < lines.size() && !IsGroupHeader(Bare(lines[i]))) {
        const QByteArray bare = Bare(lines[i]);
        if (KeyOf(bare) == mimeType) {
            if (!replaced) {
                lines[i] = mimeType + '=' + NewDefaultValue(ValueOf(bare), desktopId) + eol;
                replaced = true;
            } else {
                lines.removeAt(i);
                continue;
            }
        }
        ++i;
    }
    if (!replaced)
        lines.insert(header + 1, mimeType + '=' + desktopId + ';' + eol);

    QByteArray out = lines.join('\n');
    if (endedWithNewline)
        out += '\n';
    return out;
}

} // namespace

QByteArray WithDefaultApplication(const QByteArray &mimeapps, const QByteArray &mimeType,
                                  const QByteArray &desktopId)
{
    return WithFirstInGroup(mimeapps, QByteArrayLiteral("[Default Applications]"), mimeType, desktopId);
}

QString SystemTorrentEntry(const QString &executablePath)
{
    const QString self = QFileInfo(executablePath).canonicalFilePath();
    if (self.isEmpty())
        return {};
    for (const QString &dir : XdgDataDirs()) {
        const QString path = dir + QStringLiteral("/applications/") + QLatin1StringView(kTorrentDesktopId);
        if (QFileInfo(path).isFile() && CanonicalProgram(ExecProgram(ReadSmallFile(path))) == self)
            return path;
    }
    return {};
}

bool RegisterTorrentAssociation(const QString &executablePath, const QString &iconSourcePng,
                                const QString &icon48SourcePng)
{
    bool ok = true;

    // The package's own entry, when it starts this very program: the default
    // names it, and no copy of ours stands in front of it (a copy would
    // outlive the package and fail every opener once the program is gone).
    const bool installed = !SystemTorrentEntry(executablePath).isEmpty();
    bool entryWritten = false;
    if (installed) {
        QFile::remove(TorrentDesktopEntryPath());
        entryWritten = !QFileInfo::exists(TorrentDesktopEntryPath());
        ok = entryWritten;
    } else {
        const QByteArray entry = TorrentDesktopEntry(executablePath);
        entryWritten = !entry.isEmpty() && WriteFileAtomically(TorrentDesktopEntryPath(), entry);
        ok = ok && entryWritten;

        // The package brings its icons; a program run from elsewhere has none.
        if (!iconSourcePng.isEmpty())
            ok = InstallIcon(iconSourcePng, QStringLiteral("256x256")) && ok;
        if (!icon48SourcePng.isEmpty())
            ok = InstallIcon(icon48SourcePng, QStringLiteral("48x48")) && ok;
    }

    // Only an entry that exists is made the default.
    if (entryWritten) {
        const QString listPath = XdgConfigHome() + QStringLiteral("/mimeapps.list");
        QByteArray old;
        QFile list(listPath);
        bool readable = true;
        if (list.exists()) {
            readable = list.open(QIODevice::ReadOnly);
            if (readable)
                old = list.readAll();
            list.close();
        }
        // An unreadable list is left alone rather than replaced by ours.
        QByteArray updated = WithDefaultApplication(old, kTorrentMimeType, kTorrentDesktopId);
        // The installed entry names no type of its own (so that nothing
        // picks it unasked): openers that take a default only when it is
        // associated with the type find the association here.
        if (installed)
            updated = WithFirstInGroup(updated, QByteArrayLiteral("[Added Associations]"), kTorrentMimeType,
                                       kTorrentDesktopId);
        ok = readable && WriteFileAtomically(listPath, updated) && ok;
    }

    RefreshDesktopDatabase(ApplicationsDir());
    return ok;
}

bool RemoveTorrentAssociation()
{
    const QString path = TorrentDesktopEntryPath();
    // An installed entry of the same id cannot be removed by the user: an
    // entry of the user's own hides it, so that the default left in
    // mimeapps.list names nothing that opens.
    bool installedEntry = false;
    for (const QString &dir : XdgDataDirs())
        installedEntry = installedEntry
            || QFileInfo(dir + QStringLiteral("/applications/") + QLatin1StringView(kTorrentDesktopId)).isFile();
    bool gone = false;
    if (installedEntry) {
        gone = IsHidingEntry(ReadSmallFile(path)) || WriteFileAtomically(path, HidingEntry());
    } else {
        QFile::remove(path);
        gone = !QFileInfo::exists(path);
    }
    RefreshDesktopDatabase(ApplicationsDir());
    return gone;
}

} // namespace tarnview
