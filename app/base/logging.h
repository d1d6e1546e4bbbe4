// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHash>
#include <QLoggingCategory>
#include <QString>

// One logging category per area of the program, all below "tarnview.". Debug
// messages are off unless TARNVIEW_LOG (or the usual QT_LOGGING_RULES) turns
// them on; warnings always show.
Q_DECLARE_LOGGING_CATEGORY(lcStartup)  // tarnview.startup: start, hand-off, single copy
Q_DECLARE_LOGGING_CATEGORY(lcService)  // tarnview.service: the bundled service process
Q_DECLARE_LOGGING_CATEGORY(lcPlayback) // tarnview.playback: play command, torrents, capture
Q_DECLARE_LOGGING_CATEGORY(lcNet)      // tarnview.net: HTTP fetches, update check, download
Q_DECLARE_LOGGING_CATEGORY(lcShell)    // tarnview.shell: windows and the window-message layer
Q_DECLARE_LOGGING_CATEGORY(lcBrowser)  // tarnview.browser: the embedded browser's console
Q_DECLARE_LOGGING_CATEGORY(lcSettings) // tarnview.settings: options file and association
Q_DECLARE_LOGGING_CATEGORY(lcHistory)  // tarnview.history: the history file

namespace tarnview {

// The filter rules for a TARNVIEW_LOG value: a comma-separated list of area
// names ("playback,net") whose debug messages are to be shown, or "all".
// Unknown names are kept as they are ("foo" -> "tarnview.foo.debug=true").
// The browser engine's start-up report (its GL and sandbox details) is off
// unless the value names "engine" or "all".
QString LogRulesFor(const QString &setting);

// True when a TARNVIEW_LOG value asks for `area` ("service"), or "all".
bool LogSettingNames(const QString &setting, QStringView area);

// Applies LogRulesFor(TARNVIEW_LOG). QT_LOGGING_RULES, when set, still wins.
void ApplyLogSetting();

// Passes the lines of a chatty source (the bundled service's standard error)
// on, but each distinct line once per `quietMs`: a failing link that is
// asked for again and again writes its warning once, not once per request.
class RepeatedLineFilter {
public:
    explicit RepeatedLineFilter(qint64 quietMs = 60000) : m_quietMs(quietMs) {}

    // The complete lines of `bytes` (with what was left of the last call in
    // front) that are to be written, each with its line end; `nowMs` is a
    // steady clock.
    QByteArray feed(const QByteArray &bytes, qint64 nowMs);

private:
    qint64 m_quietMs;
    QByteArray m_partial;
    QHash<QByteArray, qint64> m_lastWritten;
};

} // namespace tarnview
