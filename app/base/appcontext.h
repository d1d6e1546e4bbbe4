// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace tarnview {

// The bundled service listens here unless TARNVIEW_SERVICE says otherwise
// (or TARNVIEW_BUNDLED_PORT moves it to another loopback port).
inline constexpr char kDefaultServiceHost[] = "127.0.0.1:47613";

// The process-wide values that start-up fixes once and every window reads.
// They are handed to the classes that need them instead of living in globals.
struct AppContext {
    QString serviceBase;   // "http://" + host + "/Nubix_V2", no trailing slash
    QString serviceHost;   // host[:port] of the video service
    QString listingHost;   // host[:port] of the torrent file-listing service
    QString appVersion;    // "V2.3"
    QString programFolder; // the data folder (Setting.ini, Database.TN, ...), see ChooseDataFolder
    // Where the program's own helpers are (tarnview-service, libseedhash.so):
    // the executable's folder in a build tree, the private helper folder of
    // an installed tree.
    QString executableFolder;
    QString dbPath;        // programFolder + "/Database.TN"
    QString updateKeyPath; // PEM public key that signs updaters (may be empty)

    QString settingsPath() const { return programFolder + QStringLiteral("/Setting.ini"); }
    QString programFile(const QString &name) const { return programFolder + u'/' + name; }
};

inline constexpr char16_t kAppVersion[] = u"V2.3";

// Where an executable in `executableFolder` finds the rest of its tree. An
// installed tree is recognised by the shipped default Setting.ini at its
// installed place relative to the executable; a build tree has none there.
struct ProgramLayout {
    QString helperFolder;        // tarnview-service, libseedhash.so, libtnwin.so
    QString shippedDataFolder;   // <prefix>/share/tarnview; empty in a build tree
    bool installed() const { return !shippedDataFolder.isEmpty(); }
};
ProgramLayout LayoutOf(const QString &executableFolder);

// The data folder and the default Setting.ini to put there when it has none
// (empty: nothing is copied).
struct DataFolderChoice {
    QString folder;
    QString defaultSettings;
};

// Picks the data folder: `homeOverride` (TARNVIEW_HOME) when set; the
// per-user `xdgDataHome`/tarnview when the program is installed or its
// folder is not writable; otherwise the executable's folder, as in a build
// tree.
DataFolderChoice ChooseDataFolder(const QString &homeOverride, const QString &executableFolder,
                                  bool executableFolderWritable, const ProgramLayout &layout,
                                  const QString &xdgDataHome);

// Creates `choice.folder` when missing (mode 0700: the history is private)
// and copies the default Setting.ini into it when it holds none. A file
// already there is never replaced. True when the folder exists afterwards.
bool PrepareDataFolder(const DataFolderChoice &choice);

// Where the bundled service listens when TARNVIEW_SERVICE names no service (and
// where a program whose household service refuses it plays from): 127.0.0.1 on
// TARNVIEW_BUNDLED_PORT when that is a port number, else kDefaultServiceHost.
// Programs started side by side (tests) each get a port of their own with it,
// without naming a service, which would turn the household choice off.
QString BundledServiceHost();

// Builds the context from the environment (TARNVIEW_SERVICE, TARNVIEW_BUNDLED_PORT,
// TARNVIEW_LISTING, TARNVIEW_UPDATE_KEY, TARNVIEW_HOME, XDG_DATA_HOME), the
// executable's place and the compiled-in defaults, and prepares the data folder.
AppContext ContextFromEnvironment();

// True when `host` names a service on this machine's loopback address (the
// compiled-in default among them): if nothing answers there, the program
// starts its bundled service on it.
bool IsBundledServiceHost(const QString &host);

} // namespace tarnview
