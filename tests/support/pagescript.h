// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDeadlineTimer>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>

namespace tarnview::testing {

// Runs `script` in the page and waits for its value, the event loop turning meanwhile;
// invalid when the script did not answer in time.
inline QVariant RunScript(QWebEnginePage &page, const QString &script, int timeoutMs = 10000)
{
    QVariant result;
    bool done = false;
    page.runJavaScript(script, [&](const QVariant &v) {
        result = v;
        done = true;
    });
    QDeadlineTimer deadline(timeoutMs);
    while (!done && !deadline.hasExpired())
        QTest::qWait(5);
    return result;
}

} // namespace tarnview::testing
