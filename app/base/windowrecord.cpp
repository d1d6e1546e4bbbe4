// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/windowrecord.h"

#include <QSettings>

#include <limits>

namespace tarnview {

namespace {

// Stores the main window's handle as text in a per-user INI file and reads it back. Writer and
// reader build the same key path here, and what is read passes through ParseFrmHwnd(), where 0
// stands for no usable handle.
QString FrmHwndKeyPath()
{
    return QLatin1StringView(kFrmHwndGroup) + u'/' + QLatin1StringView(kFrmHwndKey);
}

} // namespace

void WriteFrmHwnd(qint32 handle)
{
    QSettings store(QSettings::IniFormat, QSettings::UserScope, QLatin1StringView(kFrmHwndStore));
    store.setValue(FrmHwndKeyPath(), QString::number(handle));
    // Writes the file now, so that another process can read the handle while this one runs.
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
    // Rejects a lone "-" and more than ten digits. Ten digits can still exceed the range, as
    // 9999999999 does, so the range is checked below.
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

} // namespace tarnview
