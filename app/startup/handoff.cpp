// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup/handoff.h"

#include "playback/seedhashloader.h"
#include "shell/controlhandles.h"
#include "tnwin.h"

#include <QSettings>

#include <limits>

namespace tarnview {

namespace {

QString FrmHwndKeyPath()
{
    return QLatin1StringView(kFrmHwndGroup) + u'/' + QLatin1StringView(kFrmHwndKey);
}

} // namespace

void WriteFrmHwnd(qint32 handle)
{
    QSettings store(QSettings::IniFormat, QSettings::UserScope, QLatin1StringView(kFrmHwndStore));
    store.setValue(FrmHwndKeyPath(), QString::number(handle));
    store.sync();
}

qint32 ReadFrmHwnd()
{
    QSettings store(QSettings::IniFormat, QSettings::UserScope, QLatin1StringView(kFrmHwndStore));
    const QVariant value = store.value(FrmHwndKeyPath());
    // A value that QSettings reads as a list or a typed variant is not ours.
    if (value.typeId() != QMetaType::QString)
        return 0;
    return ParseFrmHwnd(value.toString());
}

qint32 ParseFrmHwnd(const QString &text)
{
    const QStringView t = QStringView(text).trimmed();
    qsizetype i = 0;
    if (i < t.size() && t[i] == u'-')
        ++i;
    if (i == t.size() || t.size() - i > 10)
        return 0;
    for (qsizetype j = i; j < t.size(); ++j) {
        if (t[j] < u'0' || t[j] > u'9')
            return 0;
    }
    bool ok = false;
    const qlonglong n = t.toLongLong(&ok);
    if (!ok || n < std::numeric_limits<qint32>::min() || n > std::numeric_limits<qint32>::max())
        return 0;
    return static_cast<qint32>(n);
}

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

bool HandOffToRunningInstance(const QString &commandLine, SeedHashLibrary &seedhash)
{
    const tnw_handle window = ReadFrmHwnd();
    if (window == 0)
        return false;
    const tnw_handle playButton = tnw_find_child(window, kCommandButtonClass);
    if (playButton == 0)
        return false;
    const tnw_handle pictureBox = tnw_find_child(window, kPictureBoxClass);
    if (pictureBox == 0)
        return false;
    const tnw_handle inputBox = tnw_find_child(pictureBox, kTextBoxClass);
    if (inputBox == 0)
        return false;

    if (!commandLine.isEmpty()) {
        const QString path = CleanCommandLine(commandLine);
        if (IsTorrentPath(path)) {
            // The hash is sent (handled by the other copy when this returns);
            // the click is only queued and runs there after we have ended.
            // Without the hash reader the box keeps what it had, and pressing
            // Play would play that instead, so then there is no click.
            if (seedhash.readBTHash(inputBox, path))
                tnw_post(playButton, TNW_CLICK, 0, 0, nullptr);
        }
    }
    tnw_show(window, TNW_SW_SHOW);
    return true;
}

} // namespace tarnview
