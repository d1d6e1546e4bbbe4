// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace tarnview {

// The bundled service listens here unless TARNVIEW_SERVICE says otherwise.
inline constexpr char kDefaultServiceHost[] = "127.0.0.1:47613";

// The process-wide values that start-up fixes once and every window reads.
// They are handed to the classes that need them instead of living in globals.
struct AppContext {
    QString serviceBase;   // "http://" + host + "/Nubix_V2", no trailing slash
    QString serviceHost;   // host[:port] of the video service
    QString listingHost;   // host[:port] of the torrent file-listing service
    QString appVersion;    // "V2.3"
    QString programFolder; // folder of the executable, or TARNVIEW_HOME
    QString executableFolder; // where the program's own binaries and libraries are
    QString dbPath;        // programFolder + "/Database.TN"
    QString updateKeyPath; // PEM public key that signs updaters (may be empty)

    QString settingsPath() const { return programFolder + QStringLiteral("/Setting.ini"); }
    QString programFile(const QString &name) const { return programFolder + u'/' + name; }
};

inline constexpr char16_t kAppVersion[] = u"V2.3";

// The program folder: TARNVIEW_HOME when set, else the executable's folder.
QString ProgramFolder();

// Builds the context from the environment (TARNVIEW_SERVICE, TARNVIEW_LISTING,
// TARNVIEW_UPDATE_KEY, TARNVIEW_HOME) and the compiled-in defaults.
AppContext ContextFromEnvironment();

// True when `host` names a service on this machine's loopback address (the
// compiled-in default among them): if nothing answers there, the program
// starts its bundled service on it.
bool IsBundledServiceHost(const QString &host);

} // namespace tarnview
