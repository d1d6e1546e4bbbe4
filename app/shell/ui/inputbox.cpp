// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/ui/inputbox.h"

#include <QDragEnterEvent>
#include <QMimeData>

namespace tarnview {

InputBox::InputBox(QWidget *parent) : QLineEdit(parent)
{
    setMaxLength(kLongestText);
}

void InputBox::mousePressEvent(QMouseEvent *event)
{
    // Emitted before the base class handles the press, so the window's slot has already cleared
    // the hint when QLineEdit places the cursor.
    emit pressed();
    QLineEdit::mousePressEvent(event);
}

void InputBox::mouseReleaseEvent(QMouseEvent *event)
{
    QLineEdit::mouseReleaseEvent(event);
    // A press dragged out of the box and released outside gives no clicked(), so the window does
    // not select the whole text.
    if (rect().contains(event->position().toPoint()))
        emit clicked();
}

void InputBox::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        return;
    }
    QLineEdit::dragEnterEvent(event);
}

void InputBox::dragMoveEvent(QDragMoveEvent *event)
{
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        return;
    }
    QLineEdit::dragMoveEvent(event);
}

void InputBox::dropEvent(QDropEvent *event)
{
    // URLs win over text: a drop carrying both is only signalled, never inserted. Web links pass
    // too; the window's slot drops whatever is not a local torrent file.
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        emit filesDropped(event->mimeData()->urls());
        return;
    }
    QLineEdit::dropEvent(event);
}

} // namespace tarnview
