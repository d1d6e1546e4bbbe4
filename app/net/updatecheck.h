// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringView>

class QWidget;

namespace tarnview {

// Reads the service's update file. Its text is "label|url[|anything...]":
// field 1 is the version label on offer, field 2 the updater's address.
// Returns field 2, unchanged (a line end at the end of the file stays part of
// it), when field 1 is not exactly `version` (any other label, higher or
// lower, means an update); an empty text otherwise. *failed (when given) is
// true when the text has no "|" at all.
// Header-only so that code without widgets can use it.
inline QString UpdateUrlFromFile(const QString &body, const QString &version, bool *failed)
{
    const qsizetype bar = body.indexOf(u'|');
    if (failed)
        *failed = bar < 0;
    if (bar < 0)
        return {};
    if (QStringView(body).left(bar) == version)
        return {};
    const qsizetype next = body.indexOf(u'|', bar + 1);
    return body.mid(bar + 1, next < 0 ? -1 : next - bar - 1);
}

// Fetches serviceBase + "/update.txt" (blocking) and returns the updater's
// address when an update is to be installed, else an empty text. A failed
// check (no answer, no "|" in it) shows "版本更新检测失败" to the user first.
// `parent` owns that message box and may be null (at start no window exists).
QString CheckForUpdate(QWidget *parent, const QString &serviceBase, const QString &version);

} // namespace tarnview
