// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/updatecheck.h"

#include "net/httpget.h"
#include "shell/messagebox.h"

namespace tarnview {

QString CheckForUpdate(QWidget *parent, const QString &serviceBase, const QString &version)
{
    const QString body = HttpGetText(serviceBase + QStringLiteral("/update.txt"));
    bool failed = false;
    const QString url = UpdateUrlFromFile(body, version, &failed);
    if (failed)
        ShowMessage(parent, QStringLiteral(u"版本更新检测失败"), QStringLiteral(u"错误"), MsgCritical);
    return url;
}

} // namespace tarnview
