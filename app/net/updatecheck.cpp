// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/updatecheck.h"

#include "base/logging.h"
#include "base/offthread.h"
#include "net/httpget.h"

namespace tarnview {

namespace {

// Shared by the blocking and the asynchronous check, so both judge a body alike. A failed fetch is
// passed on with a prefix and not logged here; a body that cannot be read is logged.
Result<UpdateOffer> checkWith(const Result<QString> &body, const QString &version)
{
    if (!body)
        return Failure{QStringLiteral("update file not fetched: ") + body.reason()};
    Result<UpdateOffer> offer = UpdateOfferFromFile(*body, version);
    if (!offer)
        qCInfo(lcNet) << "update check failed:" << offer.reason();
    return offer;
}

} // namespace

Result<UpdateOffer> UpdateOfferFromFile(const QString &body, const QString &version)
{
    const qsizetype bar = body.indexOf(u'|');
    if (bar < 0)
        return Failure{QStringLiteral("the update file holds no \"|\"")};
    UpdateOffer offer{body.left(bar), QString()};
    // Leaves the address empty even if the file names one, which makes available() false.
    if (offer.version == version)
        return offer;
    const qsizetype next = body.indexOf(u'|', bar + 1);
    // For "2.0|abc|note" the bars are at 3 and 7, so 7 - 3 - 1 = 3 characters give "abc". Without
    // a second bar the length is -1 and mid() takes the rest.
    offer.url = body.mid(bar + 1, next < 0 ? -1 : next - bar - 1);
    return offer;
}

QString UpdateFileUrl(const QString &serviceBase)
{
    return serviceBase + QStringLiteral("/update.txt");
}

Result<UpdateOffer> CheckForUpdate(const QString &serviceBase, const QString &version)
{
    return checkWith(HttpGet(UpdateFileUrl(serviceBase)), version);
}

void CheckForUpdateAsync(QObject *context, const QString &serviceBase, const QString &version,
                         std::function<void(Result<UpdateOffer>)> done)
{
    const QString url = UpdateFileUrl(serviceBase);
    // The lambdas hold copies of the address and the version, since the caller's references may be
    // gone when they run.
    RunOffThread<Result<QString>>(
        context, [url](const std::atomic<bool> &cancelled) { return HttpGet(url, &cancelled); },
        [version, done = std::move(done)](Result<QString> body) { done(checkWith(body, version)); });
}

} // namespace tarnview
