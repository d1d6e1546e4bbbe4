// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/qttranslations.h"

#include "base/logging.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace tarnview {

// Tries each Chinese catalog on its own, so one that is missing does not keep the other from being
// installed.
int InstallQtTranslations(QCoreApplication &app)
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    int installed = 0;
    for (const char *catalog : {"qtbase_zh_CN", "qtwebengine_zh_CN"}) {
        auto *translator = new QTranslator(&app);
        if (translator->load(QLatin1StringView(catalog), folder) && QCoreApplication::installTranslator(translator)) {
            ++installed;
        } else {
            qCInfo(lcStartup) << "Qt catalog" << catalog << "not found in" << folder;
            // The application is its parent and would otherwise keep the unused translator until
            // it is destroyed itself.
            delete translator;
        }
    }
    return installed;
}

} // namespace tarnview
