// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

class QLineEdit;
class QTimer;
class QWidget;

namespace tarnview {

// The hint timer `Timer1` of the input box. While it is on, a box that is
// empty and does not hold its window's focus gets the hint back at the next
// tick (500 ms). Its QTimer runs only while a tick could do that, so a window
// whose box holds text (the hint included) or the focus is never woken by it.
class InputHint : public QObject {
    Q_OBJECT
public:
    InputHint(QLineEdit *box, QWidget *window, QObject *parent = nullptr);

    // `Timer1.Enabled`.
    void setEnabled(bool on);
    bool isEnabled() const { return m_enabled; }

    // The QTimer itself, named "Timer1".
    QTimer *timer() const { return m_timer; }

    // One tick: the hint into an empty box that lacks the focus.
    void tick();

private:
    bool tickWouldWrite() const;
    void rearm();

    QLineEdit *m_box;
    QWidget *m_window;
    QTimer *m_timer;
    bool m_enabled = false;
};

} // namespace tarnview
