// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/logging.h"

#include <QStringList>

// Defines the program's log categories and turns the TARNVIEW_LOG text into Qt filter rules, which
// ApplyLogSetting() hands to QLoggingCategory.
Q_LOGGING_CATEGORY(lcStartup, "tarnview.startup", QtInfoMsg)
Q_LOGGING_CATEGORY(lcService, "tarnview.service", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPlayback, "tarnview.playback", QtInfoMsg)
Q_LOGGING_CATEGORY(lcNet, "tarnview.net", QtInfoMsg)
Q_LOGGING_CATEGORY(lcShell, "tarnview.shell", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBrowser, "tarnview.browser", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSettings, "tarnview.settings", QtInfoMsg)
Q_LOGGING_CATEGORY(lcHistory, "tarnview.history", QtInfoMsg)

namespace tarnview {

QString LogRulesFor(const QString &setting)
{
    QStringList rules;
    // Each part becomes one rule line: "playback, NET" gives "tarnview.playback.debug=true" and
    // "tarnview.net.debug=true".
    for (const QString &part : setting.split(u',', Qt::SkipEmptyParts)) {
        const QString area = part.trimmed().toLower();
        // SkipEmptyParts does not catch a part made of blanks, which is empty only after trimming.
        if (area.isEmpty())
            continue;
        if (area == u"all" || area == u"*")
            rules.append(QStringLiteral("tarnview.*.debug=true"));
        else
            rules.append(QStringLiteral("tarnview.") + area + QStringLiteral(".debug=true"));
    }
    return rules.join(u'\n');
}

void ApplyLogSetting()
{
    const QString rules = LogRulesFor(qEnvironmentVariable("TARNVIEW_LOG"));
    // With nothing asked for, filter rules already in force stay untouched.
    if (!rules.isEmpty())
        QLoggingCategory::setFilterRules(rules);
}

} // namespace tarnview
