// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/commandline.h"

#include "base/appcontext.h"

namespace tarnview {

// Turns start-up arguments into what the program should open or print. Arguments are joined into
// one text, which is then cleaned and tested as a torrent path or a magnet link; those two answers
// exclude each other, and an empty text means no match. Options take a separate path: they are
// looked up in the unjoined argument list, so a dash inside a path can't be mistaken for one.
// Nothing here keeps state or touches the file system, so a torrent path is judged by its ending
// alone.
QString CommandLineText(const QStringList &args)
{
    return args.mid(1).join(u' ');
}

QString CleanCommandLine(const QString &commandLine)
{
    qsizetype begin = 0;
    qsizetype end = commandLine.size();
    // Only plain spaces are trimmed, not tabs. The begin < end bound makes a text of nothing but
    // spaces end up empty.
    while (begin < end && commandLine[begin] == u' ')
        ++begin;
    while (end > begin && commandLine[end - 1] == u' ')
        --end;
    QString cleaned = commandLine.mid(begin, end - begin);
    // Quotes go after trimming, so spaces just inside them survive: " a.torrent" in quotes keeps
    // its leading space.
    cleaned.remove(u'"');
    return cleaned;
}

bool IsTorrentPath(const QString &path)
{
    // right(8) gives the whole text when it is shorter, so short names simply fail the comparison.
    return path.right(8).toLower() == QStringLiteral(".torrent");
}

QString TorrentOfCommandLine(const QString &commandLine)
{
    const QString path = CleanCommandLine(commandLine);
    // A link such as "magnet:?dn=film.torrent" passes the ending test too, hence the second check.
    return IsTorrentPath(path) && !IsMagnetLink(path) ? path : QString();
}

bool IsMagnetLink(const QString &text)
{
    return text.startsWith(QLatin1StringView("magnet:"), Qt::CaseInsensitive);
}

QString MagnetOfCommandLine(const QString &commandLine)
{
    const QString link = CleanCommandLine(commandLine);
    return IsMagnetLink(link) ? link : QString();
}

InfoOption InfoOptionOf(const QStringList &args)
{
    for (const QString &arg : args.mid(1)) {
        if (arg == u"-h" || arg == u"--help")
            return InfoOption::Help;
        if (arg == u"-v" || arg == u"--version")
            return InfoOption::Version;
        if (arg == u"--pair")
            return InfoOption::Pair;
        if (arg == u"--unpair")
            return InfoOption::Unpair;
        if (arg == u"--find-household")
            return InfoOption::FindHousehold;
        // A lone "-" is no option and is skipped. Since the first match returns, "-x --help" is
        // Unknown, and whatever follows --pair is never examined here.
        if (arg.size() > 1 && arg.startsWith(u'-'))
            return InfoOption::Unknown;
    }
    return InfoOption::None;
}

QString HelpText(const QString &programName)
{
    return QStringLiteral(u"用法 (usage): ") + programName
        + QStringLiteral(u" [种子文件.torrent | magnet:?xt=urn:btih:...]\n"
                         u"\n"
                         u"在内嵌浏览器中在线播放种子文件或磁力链接；已有副本在运行时交给它播放。\n"
                         u"Plays a .torrent file or a magnet link in the embedded player; when a copy\n"
                         u"is already running, hands it over to that copy.\n"
                         u"\n"
                         u"  -h, --help     显示本帮助并退出 (show this help and exit)\n"
                         u"  -v, --version  显示版本并退出 (show the version and exit)\n"
                         u"  --pair 主机:端口 配对码 [名称]\n"
                         u"                 与家庭服务配对，以后从它播放 (pair with a household service\n"
                         u"                 with the code its log shows; later starts play from it)\n"
                         u"  --unpair       不再使用家庭服务 (stop using the household service)\n"
                         u"  --find-household\n"
                         u"                 列出局域网中的家庭服务 (list household services on the LAN)\n"
                         u"\n"
                         u"环境变量 (environment): TARNVIEW_SERVICE, TARNVIEW_LISTING, TARNVIEW_UPDATE_KEY,\n"
                         u"TARNVIEW_HOME, TARNVIEW_LOG\n");
}

QString VersionText()
{
    return QStringLiteral("Tarnview ") + QString::fromUtf16(kAppVersion) + u'\n';
}

} // namespace tarnview
