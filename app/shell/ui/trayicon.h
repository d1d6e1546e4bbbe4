// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QPoint>
#include <QString>

class QSystemTrayIcon;
class QWidget;

namespace tarnview {

// The tip the main window gives its icon.
inline constexpr char16_t kTrayTip[] = u"TarnviewV2";

// The notification-area icon of the main window. It only reports what the
// user did with it; the window decides what that means (show itself, pop up
// its `caidan` menu). Where the desktop has no notification area the icon is
// simply not there and nothing is said.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(QObject *parent = nullptr);
    ~TrayIcon() override;

    // Shows the icon with `window`'s icon and the tip `tip` (kTrayTip).
    // Where no notification area exists the icon stays hidden and nothing
    // is said. Adding again replaces the icon and tip.
    void AddTrayIcon(QWidget *window, const QString &tip);
    // Takes the icon away again; harmless when it is not there.
    void RemoveTrayIcon();

    // True while the icon is shown (false without a notification area).
    bool available() const;

signals:
    // The icon was clicked with the left button.
    void leftPressed();
    // The icon asks for its menu (right button), at this global position.
    void contextRequested(const QPoint &globalPos);

private:
    QSystemTrayIcon *m_icon = nullptr;
};

} // namespace tarnview
