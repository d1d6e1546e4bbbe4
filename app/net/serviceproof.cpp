// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/serviceproof.h"

#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QUrl>

#include <cctype>

namespace tarnview {

QString ServiceDataFolder()
{
    QString folder = qEnvironmentVariable("TARNVIEW_SERVICE_DATA");
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/tarnview/service");
    return folder;
}

namespace {

QMutex g_startedMutex;
int g_startedPort = 0;
QByteArray g_startedSecret;

} // namespace

QByteArray NewServiceSecret(int port)
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    const QByteArray secret = bytes.toHex();
    QMutexLocker lock(&g_startedMutex);
    g_startedPort = port;
    g_startedSecret = secret;
    return secret;
}

QByteArray ServiceProofHeader(const QString &url)
{
    const QUrl parsed(url);
    if (parsed.scheme() != QStringLiteral("http") || parsed.port() <= 0)
        return {};
    const QString host = parsed.host();
    const bool loopback = host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0
        || QHostAddress(host).isLoopback();
    if (!loopback)
        return {};
    {
        QMutexLocker lock(&g_startedMutex);
        if (g_startedPort == parsed.port() && !g_startedSecret.isEmpty())
            return "X-Tarnview-Proof: " + g_startedSecret;
    }
    QFile file(ServiceDataFolder() + QStringLiteral("/service-secret"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> words = file.read(256).trimmed().split(' ');
    if (words.size() != 2 || words.at(0).toInt() != parsed.port() || words.at(1).isEmpty())
        return {};
    for (const char c : words.at(1))
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
    return "X-Tarnview-Proof: " + words.at(1);
}

} // namespace tarnview
