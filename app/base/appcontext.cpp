// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/appcontext.h"


#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace tarnview {

namespace {

// The installed tree relative to its bin folder, fixed when the build is
// configured (GNUInstallDirs).
constexpr char kHelpersFromBin[] = TARNVIEW_HELPERS_FROM_BIN;
constexpr char kShippedDataFromBin[] = TARNVIEW_DATA_FROM_BIN;

const QString kSettingsFile = QStringLiteral("Setting.ini");

// cleanPath() folds ".." by text alone, so neither path has to exist: "/opt/x/bin" with "../share"
// becomes "/opt/x/share".
QString Below(const QString &folder, const char *relative)
{
    return QDir::cleanPath(folder + u'/' + QString::fromUtf8(relative));
}

} // namespace

ProgramLayout LayoutOf(const QString &executableFolder)
{
    const QString shipped = Below(executableFolder, kShippedDataFromBin);
    // The file itself is the test, not its folder: an empty data folder, or a folder bearing that
    // name, still counts as a build tree, and the helpers are then looked for beside the
    // executable.
    if (QFileInfo(shipped + u'/' + kSettingsFile).isFile())
        return {Below(executableFolder, kHelpersFromBin), shipped};
    return {executableFolder, QString()};
}

DataFolderChoice ChooseDataFolder(const QString &homeOverride, const QString &executableFolder,
                                  bool executableFolderWritable, const ProgramLayout &layout,
                                  const QString &xdgDataHome)
{
    // An override wins over every other rule and brings no default settings. absolutePath() fixes
    // a relative value against the current directory now, so a later change of directory can't
    // move the data.
    if (!homeOverride.isEmpty())
        return {QDir(homeOverride).absolutePath(), QString()};
    const QString perUser = xdgDataHome + QStringLiteral("/tarnview");
    if (layout.installed())
        return {perUser, layout.shippedDataFolder + u'/' + kSettingsFile};
    // This default is named without checking that it exists; when it doesn't, the copy in
    // PrepareDataFolder fails and nothing else changes.
    if (!executableFolderWritable)
        return {perUser, executableFolder + u'/' + kSettingsFile};
    // Data stays beside the executable, so a default from the same folder would be copied onto
    // itself; hence the empty text.
    return {executableFolder, QString()};
}

bool PrepareDataFolder(const DataFolderChoice &choice)
{
    QDir folder(choice.folder);
    if (!folder.exists()) {
        if (!QDir().mkpath(choice.folder))
            return false;
        // Only a folder made here is narrowed to its owner. One that already existed keeps its
        // mode, as do parents that mkpath() had to create.
        QFile::setPermissions(choice.folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QString settings = folder.filePath(kSettingsFile);
    const QFileInfo existing(settings);
    // Anything at the path is the user's, a dangling link among them (a copy
    // would write through it).
    const bool missing = !existing.exists() && !existing.isSymLink();
    // A failed copy isn't a failure of this function: the result speaks only for the folder.
    if (!choice.defaultSettings.isEmpty() && missing && QFile::copy(choice.defaultSettings, settings)) {
        // The shipped file is read-only for users; their copy is theirs to change.
        QFile::setPermissions(settings, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    return true;
}

QString BundledServiceHost()
{
    bool isNumber = false;
    // An unset variable reads as empty text, which toInt() rejects, so it takes the same path as
    // "abc" or the out-of-range "70000".
    const int port = qEnvironmentVariable("TARNVIEW_BUNDLED_PORT").toInt(&isNumber);
    // Only a port: the bundled service stays on loopback whatever the variable says.
    if (!isNumber || port < 1 || port > 65535)
        return QLatin1String(kDefaultServiceHost);
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

AppContext ContextFromEnvironment()
{
    AppContext ctx;
    ctx.serviceHost = qEnvironmentVariable("TARNVIEW_SERVICE", BundledServiceHost());
    // The listing host falls back on the service host, so serviceHost must be settled first.
    ctx.listingHost = qEnvironmentVariable("TARNVIEW_LISTING", ctx.serviceHost);
    ctx.serviceBase = QStringLiteral("http://") + ctx.serviceHost + QStringLiteral("/Nubix_V2");
    ctx.appVersion = QString::fromUtf16(kAppVersion);

    const QString executableFolder = QCoreApplication::applicationDirPath();
    const ProgramLayout layout = LayoutOf(executableFolder);
    const DataFolderChoice data =
        ChooseDataFolder(qEnvironmentVariable("TARNVIEW_HOME"), executableFolder,
                         QFileInfo(executableFolder).isWritable(), layout,
                         QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    PrepareDataFolder(data);
    // programFile() joins onto programFolder, so this has to be set before dbPath is built.
    ctx.programFolder = data.folder;
    ctx.executableFolder = layout.helperFolder;
    ctx.dbPath = ctx.programFile(QStringLiteral("Database.TN"));
    ctx.updateKeyPath = qEnvironmentVariable("TARNVIEW_UPDATE_KEY");
    return ctx;
}

bool IsBundledServiceHost(const QString &host)
{
    return host == QLatin1String(kDefaultServiceHost) || host.startsWith(QLatin1String("127.0.0.1:"));
}

} // namespace tarnview
