// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringList>
#include <QTimer>
#include <QWebSocket>

namespace tarnview::testing {

// Reads the pages of a running program through the browser engine's remote
// debugging port (QTWEBENGINE_REMOTE_DEBUGGING), the way a developer would
// inspect them.
class DevTools {
public:
    explicit DevTools(quint16 port) : m_port(port) {}

    // The pages the engine holds: each with "url", "title" and
    // "webSocketDebuggerUrl".
    QJsonArray pages()
    {
        QNetworkAccessManager manager;
        QNetworkReply *reply = manager.get(
            QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(m_port))));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonArray list = QJsonDocument::fromJson(reply->readAll()).array();
        reply->deleteLater();
        return list;
    }

    // The first page whose address contains `part`, or an empty object.
    QJsonObject pageWithUrl(const QString &part)
    {
        for (const QJsonValue &page : pages()) {
            if (page.toObject().value(QStringLiteral("url")).toString().contains(part))
                return page.toObject();
        }
        return {};
    }

    // The first page whose address ends in `ending` (empty when none does).
    QJsonObject pageEndingWith(const QString &ending)
    {
        for (const QJsonValue &page : pages()) {
            if (page.toObject().value(QStringLiteral("url")).toString().endsWith(ending))
                return page.toObject();
        }
        return {};
    }

    // The addresses of every page, for a failure message.
    QStringList pageUrls()
    {
        QStringList urls;
        for (const QJsonValue &page : pages())
            urls << page.toObject().value(QStringLiteral("url")).toString();
        return urls;
    }

    // Evaluates `expression` in the page and returns its value (null on failure).
    QJsonValue evaluate(const QJsonObject &page, const QString &expression)
    {
        const QJsonObject answer = call(page, QStringLiteral("Runtime.evaluate"),
                                        {{QStringLiteral("expression"), expression}, {QStringLiteral("returnByValue"), true}});
        return answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("result")).toObject().value(
            QStringLiteral("value"));
    }

    // What the page's video is doing, for a failure message: its clock, ready and network
    // states, whether it is paused or seeking, what it holds buffered and its error code.
    QString videoState(const QJsonObject &page)
    {
        const QJsonValue state = evaluate(
            page, QStringLiteral("(function(){var v=document.querySelector('video'); if (!v) return 'no video';"
                                 "var b=[]; for (var i=0; i<v.buffered.length; ++i)"
                                 "  b.push(v.buffered.start(i).toFixed(1)+'-'+v.buffered.end(i).toFixed(1));"
                                 "return 'time '+v.currentTime.toFixed(2)+', ready '+v.readyState+', network '+v.networkState"
                                 "  +(v.paused?', paused':'')+(v.seeking?', seeking':'')+', buffered '+(b.join(' ')||'none')"
                                 "  +', error '+(v.error?v.error.code:0);})()"));
        return state.isString() ? state.toString() : QStringLiteral("(no answer from the page)");
    }

    // The mouse moved to `x`, `y` (CSS pixels of the page's viewport).
    bool moveMouse(const QJsonObject &page, double x, double y)
    {
        return mouse(page, QStringLiteral("mouseMoved"), x, y);
    }

    // A click of the left mouse button at `x`, `y`, the mouse moved there first, as a user
    // would do it: the page sees real input events.
    bool click(const QJsonObject &page, double x, double y)
    {
        return moveMouse(page, x, y) && mouse(page, QStringLiteral("mousePressed"), x, y)
            && mouse(page, QStringLiteral("mouseReleased"), x, y);
    }

    // A double click of the left button at `x`, `y`, as the window system
    // delivers one: a click, then a press and release counted as the second.
    bool doubleClick(const QJsonObject &page, double x, double y)
    {
        return moveMouse(page, x, y) && mouse(page, QStringLiteral("mousePressed"), x, y, 1)
            && mouse(page, QStringLiteral("mouseReleased"), x, y, 1)
            && mouse(page, QStringLiteral("mousePressed"), x, y, 2)
            && mouse(page, QStringLiteral("mouseReleased"), x, y, 2);
    }

    // Sends one command of the remote debugging protocol to the page and returns its answer:
    // {"result": ...}, {"error": ...}, or {"error": "no answer"} when none came.
    QJsonObject call(const QJsonObject &page, const QString &method, const QJsonObject &params)
    {
        QWebSocket socket;
        QJsonObject result{{QStringLiteral("error"), QStringLiteral("no answer")}};
        QEventLoop loop;
        QObject::connect(&socket, &QWebSocket::connected, &loop, [&] {
            const QJsonObject request{
                {QStringLiteral("id"), 1}, {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
            socket.sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
        });
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &loop, [&](const QString &message) {
            QJsonObject answer = QJsonDocument::fromJson(message.toUtf8()).object();
            if (answer.value(QStringLiteral("id")).toInt() != 1)
                return;
            answer.remove(QStringLiteral("id"));
            result = answer;
            loop.quit();
        });
        QObject::connect(&socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        socket.open(QUrl(page.value(QStringLiteral("webSocketDebuggerUrl")).toString()));
        loop.exec();
        return result;
    }

private:
    bool mouse(const QJsonObject &page, const QString &type, double x, double y, int clickCount = 1)
    {
        QJsonObject params{{QStringLiteral("type"), type}, {QStringLiteral("x"), x}, {QStringLiteral("y"), y}};
        if (type != u"mouseMoved") {
            params.insert(QStringLiteral("button"), QStringLiteral("left"));
            params.insert(QStringLiteral("clickCount"), clickCount);
        }
        return !call(page, QStringLiteral("Input.dispatchMouseEvent"), params).contains(QStringLiteral("error"));
    }

    quint16 m_port;
};

} // namespace tarnview::testing
