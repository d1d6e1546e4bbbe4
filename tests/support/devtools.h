// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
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

    // Evaluates `expression` in the page and returns its value (null on failure).
    QJsonValue evaluate(const QJsonObject &page, const QString &expression)
    {
        QWebSocket socket;
        QJsonValue result;
        QEventLoop loop;
        QObject::connect(&socket, &QWebSocket::connected, &loop, [&] {
            const QJsonObject request{
                {QStringLiteral("id"), 1},
                {QStringLiteral("method"), QStringLiteral("Runtime.evaluate")},
                {QStringLiteral("params"), QJsonObject{{QStringLiteral("expression"), expression},
                                                       {QStringLiteral("returnByValue"), true}}}};
            socket.sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
        });
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &loop, [&](const QString &message) {
            const QJsonObject answer = QJsonDocument::fromJson(message.toUtf8()).object();
            if (answer.value(QStringLiteral("id")).toInt() != 1)
                return;
            result = answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("result")).toObject().value(
                QStringLiteral("value"));
            loop.quit();
        });
        QObject::connect(&socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        socket.open(QUrl(page.value(QStringLiteral("webSocketDebuggerUrl")).toString()));
        loop.exec();
        return result;
    }

private:
    quint16 m_port;
};

} // namespace tarnview::testing
