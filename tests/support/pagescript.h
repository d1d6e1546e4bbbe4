// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDeadlineTimer>
#include <QTest>
#include <QUrl>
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

// Loads `url` into the page and waits until it has loaded; false when it failed or took too
// long.
inline bool LoadPage(QWebEnginePage &page, const QString &url, int timeoutMs = 20000)
{
    bool finished = false;
    bool ok = false;
    auto c = QObject::connect(&page, &QWebEnginePage::loadFinished, &page, [&](bool success) {
        finished = true;
        ok = success;
    });
    page.load(QUrl(url));
    QDeadlineTimer deadline(timeoutMs);
    while (!finished && !deadline.hasExpired())
        QTest::qWait(20);
    QObject::disconnect(c);
    return ok;
}

} // namespace tarnview::testing
