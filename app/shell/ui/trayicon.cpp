// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/ui/trayicon.h"

#include <QCursor>
#include <QSystemTrayIcon>
#include <QWidget>

namespace tarnview {

TrayIcon::TrayIcon(QObject *parent)
    : QObject(parent)
    , m_icon(new QSystemTrayIcon(this))
{
    // The menu is the window's own (it pops it up on contextRequested), so
    // no context menu is set here and Context activations reach us.
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                switch (reason) {
                case QSystemTrayIcon::Trigger:
                    emit leftPressed();
                    break;
                case QSystemTrayIcon::Context:
                    emit contextRequested(QCursor::pos());
                    break;
                default:
                    // A double-click starts with a Trigger, which shows the
                    // window already; the middle button does nothing.
                    break;
                }
            });
}

TrayIcon::~TrayIcon()
{
    RemoveTrayIcon();
}

void TrayIcon::AddTrayIcon(QWidget *window, const QString &tip)
{
    if (window)
        m_icon->setIcon(window->windowIcon());
    m_icon->setToolTip(tip);
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_icon->show();
}

void TrayIcon::RemoveTrayIcon()
{
    m_icon->hide();
}

bool TrayIcon::available() const
{
    return m_icon->isVisible();
}

} // namespace tarnview
