// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/ui/inputhint.h"

#include "shell/ui/inputbox.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

namespace tarnview {

InputHint::InputHint(QLineEdit *box, QWidget *window, QObject *parent)
    : QObject(parent), m_box(box), m_window(window), m_timer(new QTimer(this))
{
    m_timer->setObjectName(QStringLiteral("Timer1"));
    m_timer->setInterval(500);
    connect(m_timer, &QTimer::timeout, this, &InputHint::tick);
    // What can make a tick worth it: the box emptied, or the focus moved.
    connect(m_box, &QLineEdit::textChanged, this, &InputHint::rearm);
    connect(qApp, &QApplication::focusChanged, this, &InputHint::rearm);
}

void InputHint::setEnabled(bool on)
{
    m_enabled = on;
    rearm();
}

bool InputHint::tickWouldWrite() const
{
    // No focus in the window counts as the focus elsewhere.
    return m_box->text().isEmpty() && m_window->focusWidget() != m_box;
}

void InputHint::tick()
{
    if (tickWouldWrite())
        m_box->setText(QString::fromUtf16(kInputHint));
}

void InputHint::rearm()
{
    if (!m_enabled || !tickWouldWrite()) {
        m_timer->stop();
        return;
    }
    // Ticks keep their own rhythm: a change in between does not push the
    // next one back.
    if (!m_timer->isActive())
        m_timer->start();
}

} // namespace tarnview
