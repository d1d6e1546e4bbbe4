// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/logging.h"

#include <QStringList>

// Defines the log categories, turns the TARNVIEW_LOG value into Qt filter rules, and thins out
// repeated lines from a chatty source. The setting is read from the environment, translated to
// rule text and handed to Qt in one step. The line filter is independent of that: it keeps
// unfinished input and the time each line was last written between calls, so one instance should
// serve one stream.
Q_LOGGING_CATEGORY(lcStartup, "tarnview.startup", QtInfoMsg)
Q_LOGGING_CATEGORY(lcService, "tarnview.service", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPlayback, "tarnview.playback", QtInfoMsg)
Q_LOGGING_CATEGORY(lcNet, "tarnview.net", QtInfoMsg)
Q_LOGGING_CATEGORY(lcShell, "tarnview.shell", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBrowser, "tarnview.browser", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSettings, "tarnview.settings", QtInfoMsg)
Q_LOGGING_CATEGORY(lcHistory, "tarnview.history", QtInfoMsg)

namespace tarnview {

namespace {
// Lines remembered for RepeatedLineFilter; past this, the oldest are forgotten.
constexpr qsizetype kRememberedLines = 512;
// A line longer than this is written as it is without waiting for its end.
constexpr qsizetype kLongestLine = 64 * 1024;
} // namespace

// Only the setting is lower-cased, so `area` must be passed in lower case.
bool LogSettingNames(const QString &setting, QStringView area)
{
    for (const QString &part : setting.split(u',', Qt::SkipEmptyParts)) {
        const QString name = part.trimmed().toLower();
        if (name == area || name == u"all" || name == u"*")
            return true;
    }
    return false;
}

QString LogRulesFor(const QString &setting)
{
    QStringList rules;
    if (!LogSettingNames(setting, u"engine"))
        rules.append(QStringLiteral("qt.webenginecontext.info=false"));
    for (const QString &part : setting.split(u',', Qt::SkipEmptyParts)) {
        const QString area = part.trimmed().toLower();
        // "engine" has no category below "tarnview."; it acts only by leaving out the rule above.
        // Blank parts, as in "net, ,shell", get past SkipEmptyParts and are caught here after
        // trimming.
        if (area.isEmpty() || area == u"engine")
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
    // The rules are empty when the setting names just "engine".
    if (!rules.isEmpty())
        QLoggingCategory::setFilterRules(rules);
}

QByteArray RepeatedLineFilter::feed(const QByteArray &bytes, qint64 nowMs)
{
    m_partial += bytes;
    QByteArray out;
    qsizetype from = 0;
    for (qsizetype end = m_partial.indexOf('\n'); end >= 0; end = m_partial.indexOf('\n', from)) {
        const QByteArray line = m_partial.mid(from, end + 1 - from);
        from = end + 1;
        // A held-back line doesn't renew its time. With 60000 ms of quiet, a line arriving at 0,
        // 30000 and 60000 is written at 0 and 60000, rather than being silenced for as long as it
        // repeats.
        const auto seen = m_lastWritten.constFind(line);
        if (seen != m_lastWritten.cend() && nowMs - *seen < m_quietMs)
            continue;
        if (m_lastWritten.size() >= kRememberedLines) {
            for (auto it = m_lastWritten.begin(); it != m_lastWritten.end();)
                it = nowMs - *it >= m_quietMs ? m_lastWritten.erase(it) : std::next(it);
            // If every remembered line is still within its quiet time, the whole table is dropped;
            // memory stays bounded, at the price of some lines repeating early.
            if (m_lastWritten.size() >= kRememberedLines)
                m_lastWritten.clear();
        }
        m_lastWritten.insert(line, nowMs);
        out += line;
    }
    m_partial.remove(0, from);
    // Keeps a source that never ends its line from growing the buffer without limit. The rest of
    // such a line is later treated as a line of its own.
    if (m_partial.size() > kLongestLine) {
        out += m_partial;
        m_partial.clear();
    }
    return out;
}

} // namespace tarnview
