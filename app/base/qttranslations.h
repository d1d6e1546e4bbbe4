// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class QCoreApplication;

namespace tarnview {

// Qt's own texts (the file dialog's "Open", "Look in" and "Cancel", the
// standard buttons, the player page's context menu) in Chinese, like the
// program's own, whatever the desktop's language: installs Qt's Chinese
// catalogs for its widgets and its browser engine on `app`, which owns them.
// A missing catalog (Debian package qt6-translations-l10n) leaves those
// texts in English. Returns how many catalogs were installed.
int InstallQtTranslations(QCoreApplication &app);

} // namespace tarnview
