// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/message.h"

#include <QString>
#include <functional>

class QWidget;

namespace tarnview {

// Every modal message box and question of the program goes through here.
// Shows a modal box owned by `parent` (may be null) and returns the answer.
int ShowMessage(QWidget *parent, const QString &text, const QString &title, int style);

// Tests answer the boxes themselves: while a handler is set, no box is shown
// and the handler's result is returned. Pass an empty function to restore.
using MessageHandler = std::function<int(const MessageRequest &)>;
void SetMessageHandler(MessageHandler handler);

} // namespace tarnview
