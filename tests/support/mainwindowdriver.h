// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "support/windowsearch.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPoint>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>

namespace tarnview::testing {

// Runs xdotool with `arguments` and returns what it printed.
inline QString xdotool(const QStringList &arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    tool.waitForFinished(10000);
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

// True once `condition` holds, looking every 200 ms with the event loop running.
inline bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(200);
    }
    return true;
}

inline constexpr int kWindowTwipsPerPixel = 15; // lengths of the main window are twips

// Mouse and keyboard on the main window of a running copy, placed where the
// windows of other copies do not cover its history list.
class MainWindowDriver {
public:
    explicit MainWindowDriver(qint64 pid) : m_pid(pid) {}

    bool find(const QString &title)
    {
        // The window's two name properties are not updated at the same instant:
        // give the one the search reads a moment to follow.
        QElapsedTimer clock;
        clock.start();
        do {
            m_window = searchWindows({QStringLiteral("--all"), QStringLiteral("--pid"), QString::number(m_pid),
                                      QStringLiteral("--name"), u'^' + title + u'$'})
                           .section(u'\n', 0, 0)
                           .trimmed();
            if (!m_window.isEmpty())
                return true;
            QTest::qWait(200);
        } while (clock.elapsed() < 10000);
        return false;
    }

    // Other copies open centred on the screen too; with the list near the
    // left edge of the screen none of them lies above it.
    void moveListToScreenLeft()
    {
        const QPoint list = listInWindow();
        xdotool({QStringLiteral("windowmove"), QStringLiteral("--sync"), m_window, QString::number(8 - list.x()),
                 QString::number(geometry().value(QStringLiteral("Y")))});
    }

    // A point on the first line of the history list, in screen pixels.
    QPoint firstLine()
    {
        const QHash<QString, int> g = geometry();
        // The first line starts at the list's top; its text is well over 8 pixels high.
        return QPoint(g.value(QStringLiteral("X")), g.value(QStringLiteral("Y"))) + listInWindow() + QPoint(40, 8);
    }

    // Selects the first line with the left button, opens the pop-up menu with
    // the right one and picks its `entry`-th command (1 = first) with the keys.
    bool chooseOnFirstLine(int entry)
    {
        const QPoint at = firstLine();
        // mousemove --sync would wait for ever when the pointer is there already.
        xdotool({QStringLiteral("windowraise"), m_window, QStringLiteral("mousemove"), QString::number(at.x()),
                 QString::number(at.y()), QStringLiteral("sleep"), QStringLiteral("0.2"), QStringLiteral("click"),
                 QStringLiteral("1"), QStringLiteral("sleep"), QStringLiteral("0.3"), QStringLiteral("click"),
                 QStringLiteral("3")});
        if (!waitFor([this] { return popupShown(); }, 5000)) {
            qWarning("the pop-up menu did not open");
            return false;
        }
        QStringList keys{QStringLiteral("key")};
        for (int i = 0; i < entry; ++i)
            keys.append(QStringLiteral("Down"));
        keys.append(QStringLiteral("Return"));
        xdotool(keys);
        if (!waitFor([this] { return !popupShown(); }, 5000)) {
            qWarning("the pop-up menu did not close");
            return false;
        }
        return true;
    }

    // Opens the first menu of the menu bar with a click on its title and
    // closes it again with Escape. False when the menu did not open or close:
    // the window did not take the input.
    bool openAndCloseFirstMenu()
    {
        const QHash<QString, int> g = geometry();
        // "菜单" is the bar's first title, at its left end.
        const QPoint at(g.value(QStringLiteral("X")) + 20, g.value(QStringLiteral("Y")) + 8);
        return openAndClosePopup(at, QStringLiteral("1"));
    }

    // Selects the first line of the history list and opens and closes its
    // pop-up menu.
    bool openAndCloseMenuOnFirstLine()
    {
        const QPoint at = firstLine();
        xdotool({QStringLiteral("windowraise"), m_window, QStringLiteral("mousemove"), QString::number(at.x()),
                 QString::number(at.y()), QStringLiteral("sleep"), QStringLiteral("0.2"), QStringLiteral("click"),
                 QStringLiteral("1"), QStringLiteral("sleep"), QStringLiteral("0.3")});
        return openAndClosePopup(at, QStringLiteral("3"));
    }

    // The window of this copy titled `title` (a dialog, a question), or empty.
    QString window(const QString &title) const
    {
        return searchWindows({QStringLiteral("--all"), QStringLiteral("--pid"), QString::number(m_pid),
                              QStringLiteral("--onlyvisible"), QStringLiteral("--name"), u'^' + title + u'$'})
            .section(u'\n', 0, 0)
            .trimmed();
    }

private:
    QHash<QString, int> geometry() const
    {
        QHash<QString, int> values;
        const QString shell = xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), m_window});
        for (const QString &line : shell.split(u'\n'))
            values.insert(line.section(u'=', 0, 0), line.section(u'=', 1).toInt());
        return values;
    }

    // The list's top left corner inside the window. Without a window manager
    // the window has no border: its width is the outer width, and its height
    // is the menu bar plus the client area, which opens 9510 twips high. The
    // frame stands 300 twips from the right edge, 3495 twips wide, 120 twips
    // below the menu bar; the list sits at (120, 360) twips inside it.
    QPoint listInWindow() const
    {
        const QHash<QString, int> g = geometry();
        const int menuBar = g.value(QStringLiteral("HEIGHT")) - 9510 / kWindowTwipsPerPixel;
        const int frameLeft = g.value(QStringLiteral("WIDTH")) * kWindowTwipsPerPixel - 3495 - 300;
        return {(frameLeft + 120) / kWindowTwipsPerPixel, menuBar + (120 + 360) / kWindowTwipsPerPixel};
    }

    bool openAndClosePopup(QPoint at, const QString &button)
    {
        xdotool({QStringLiteral("windowraise"), m_window, QStringLiteral("mousemove"), QString::number(at.x()),
                 QString::number(at.y()), QStringLiteral("sleep"), QStringLiteral("0.2"), QStringLiteral("click"),
                 button});
        if (!waitFor([this] { return popupShown(); }, 5000))
            return false;
        xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
        return waitFor([this] { return !popupShown(); }, 5000);
    }

    // The pop-up menu is the one shown window of this copy without a name.
    bool popupShown() const { return !window(QString()).isEmpty(); }

    qint64 m_pid;
    QString m_window;
};

} // namespace tarnview::testing
