// SPDX-License-Identifier: GPL-3.0-or-later
#include "playback/ui/seedhashloader.h"

#include "shell/ui/messagebox.h"

namespace tarnview {

// Hands the base reader a callback that shows its message as a critical error box.
SeedHashLibrary::SeedHashLibrary(QString helperFolder, QWidget *messageParent)
    : TorrentHashReader(std::move(helperFolder),
                        [this](const QString &message) {
                            // Must not run during base construction, when m_messageParent is not
                            // yet initialised; the QPointer reads null once the widget is
                            // destroyed.
                            ShowMessage(m_messageParent, message, QStringLiteral(u"错误"), MsgCritical);
                        }),
      m_messageParent(messageParent)
{
}

} // namespace tarnview
