// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/serviceproof.h"

#include <QDateTime>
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
QDateTime g_startedAt;

} // namespace

QByteArray NewServiceSecret(int port)
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    const QByteArray secret = bytes.toHex();
    QMutexLocker lock(&g_startedMutex);
    g_startedPort = port;
    g_startedSecret = secret;
    // A file time has a second's resolution on some file systems.
    g_startedAt = QDateTime::currentDateTimeUtc().addSecs(-1);
    return secret;
}

// The secret the service at `port` left in its data folder, and when it did; empty when
// there is none for that port.
static QByteArray WrittenSecret(int port, QDateTime *written)
{
    QFile file(ServiceDataFolder() + QStringLiteral("/service-secret"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> words = file.read(256).trimmed().split(' ');
    if (words.size() != 2 || words.at(0).toInt() != port || words.at(1).isEmpty())
        return {};
    for (const char c : words.at(1))
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
    *written = file.fileTime(QFileDevice::FileModificationTime).toUTC();
    return words.at(1);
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
    QDateTime written;
    const QByteArray fromFile = WrittenSecret(parsed.port(), &written);
    QMutexLocker lock(&g_startedMutex);
    // The service this program started, unless another one wrote its own secret for that
    // port since (ours ended and someone else's took the port).
    if (g_startedPort == parsed.port() && !g_startedSecret.isEmpty()
        && (fromFile.isEmpty() || fromFile == g_startedSecret || written < g_startedAt))
        return "X-Tarnview-Proof: " + g_startedSecret;
    return fromFile.isEmpty() ? QByteArray() : "X-Tarnview-Proof: " + fromFile;
}

} // namespace tarnview
