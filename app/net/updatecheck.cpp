// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/updatecheck.h"

#include "base/logging.h"
#include "base/offthread.h"
#include "net/httpget.h"

#include <QStringView>

namespace tarnview {

namespace {

Result<QString> checkWith(const Result<QString> &body, const QString &version)
{
    if (!body)
        return Failure{QStringLiteral("update file not fetched: ") + body.reason()};
    Result<QString> url = UpdateUrlFromFile(*body, version);
    if (!url)
        qCInfo(lcNet) << "update check failed:" << url.reason();
    return url;
}

} // namespace

Result<QString> UpdateUrlFromFile(const QString &body, const QString &version)
{
    const qsizetype bar = body.indexOf(u'|');
    if (bar < 0)
        return Failure{QStringLiteral("the update file holds no \"|\"")};
    if (QStringView(body).left(bar) == version)
        return QString();
    const qsizetype next = body.indexOf(u'|', bar + 1);
    return body.mid(bar + 1, next < 0 ? -1 : next - bar - 1);
}

QString UpdateFileUrl(const QString &serviceBase)
{
    return serviceBase + QStringLiteral("/update.txt");
}

Result<QString> CheckForUpdate(const QString &serviceBase, const QString &version)
{
    return checkWith(HttpGet(UpdateFileUrl(serviceBase)), version);
}

void CheckForUpdateAsync(QObject *context, const QString &serviceBase, const QString &version,
                         std::function<void(Result<QString>)> done)
{
    const QString url = UpdateFileUrl(serviceBase);
    RunOffThread<Result<QString>>(
        context, [url](const std::atomic<bool> &cancelled) { return HttpGet(url, &cancelled); },
        [version, done = std::move(done)](Result<QString> body) { done(checkWith(body, version)); });
}

} // namespace tarnview
