// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

namespace tarnview::testing {

// Runs `xdotool search` with `arguments` (and any command chained after the
// search) and returns what it printed: one window id a line, or what the
// chained command printed.
//
// xdotool walks the whole window tree of the display and gives up with an X
// error (BadWindow) when a window vanishes while it looks at it. The programs
// open and close windows all the time (menus, message boxes, the browser
// engine's own), so such a walk says nothing about the windows searched for:
// walk again.
inline QString searchWindows(const QStringList &arguments)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        QProcess tool;
        tool.start(QStringLiteral("xdotool"), QStringList{QStringLiteral("search")} + arguments);
        if (!tool.waitForFinished(10000)) {
            tool.kill();
            tool.waitForFinished(1000);
            continue;
        }
        if (!tool.readAllStandardError().contains("X Error of failed request"))
            return QString::fromUtf8(tool.readAllStandardOutput());
        QTest::qWait(20);
    }
    qWarning("xdotool search %s: every walk of the window tree was cut short", qPrintable(arguments.join(u' ')));
    return {};
}

} // namespace tarnview::testing
