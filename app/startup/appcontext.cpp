// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup/appcontext.h"

#include <QCoreApplication>
#include <QDir>

namespace tarnview {

// Gathers the start-up settings from environment variables, with built-in values and the
// executable's folder as fallbacks. An empty TARNVIEW_HOME counts as unset.
QString ProgramFolder()
{
    const QString home = qEnvironmentVariable("TARNVIEW_HOME");
    if (!home.isEmpty())
        return QDir(home).absolutePath();
    return QCoreApplication::applicationDirPath();
}

AppContext ContextFromEnvironment()
{
    AppContext ctx;
    ctx.serviceHost = qEnvironmentVariable("TARNVIEW_SERVICE", QLatin1String(kDefaultServiceHost));
    // Needs serviceHost filled in first, as it is the fallback. A variable that is set but empty
    // yields an empty host, not the default.
    ctx.listingHost = qEnvironmentVariable("TARNVIEW_LISTING", ctx.serviceHost);
    ctx.serviceBase = QStringLiteral("http://") + ctx.serviceHost + QStringLiteral("/Nubix_V2");
    ctx.appVersion = QString::fromUtf16(kAppVersion);
    ctx.programFolder = ProgramFolder();
    ctx.executableFolder = QCoreApplication::applicationDirPath();
    ctx.dbPath = ctx.programFile(QStringLiteral("Database.TN"));
    ctx.updateKeyPath = qEnvironmentVariable("TARNVIEW_UPDATE_KEY");
    return ctx;
}

bool IsBundledServiceHost(const QString &host)
{
    return host == QLatin1String(kDefaultServiceHost) || host.startsWith(QLatin1String("127.0.0.1:"));
}

} // namespace tarnview
