// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/commandline.h"

namespace tarnview {

QString CommandLineText(const QStringList &args)
{
    return args.mid(1).join(u' ');
}

QString CleanCommandLine(const QString &commandLine)
{
    qsizetype begin = 0;
    qsizetype end = commandLine.size();
    while (begin < end && commandLine[begin] == u' ')
        ++begin;
    while (end > begin && commandLine[end - 1] == u' ')
        --end;
    QString cleaned = commandLine.mid(begin, end - begin);
    cleaned.remove(u'"');
    return cleaned;
}

bool IsTorrentPath(const QString &path)
{
    return path.right(8).toLower() == QStringLiteral(".torrent");
}

QString TorrentOfCommandLine(const QString &commandLine)
{
    const QString path = CleanCommandLine(commandLine);
    return IsTorrentPath(path) ? path : QString();
}

} // namespace tarnview
