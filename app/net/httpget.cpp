// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/httpget.h"

#include "base/logging.h"
#include "curlperform.h"
#include "net/curlloader.h"
#include "net/household.h"
#include "net/serviceproof.h"

#include <QByteArray>

#include <memory>

namespace tarnview {
namespace {

// A body this large is no listing and no update file; refusing it keeps a
// misbehaving server from eating the memory.
constexpr qsizetype kMaxBodyBytes = qsizetype(64) * 1024 * 1024;

constexpr long kConnectTimeoutSeconds = 5;
constexpr long kTotalTimeoutSeconds = 60;

// Shared by HttpGet and collectBody for one request. The flag lets HttpGet tell its own size
// refusal from other write failures, which curl reports with the same code.
struct Transfer {
    QByteArray body;
    bool tooLarge = false;
};

// curl calls this once per piece as the body arrives, so one response may take many calls.
// Returning any count other than the bytes handed in ends the transfer.
size_t collectBody(char *data, size_t size, size_t count, void *userData)
{
    auto *transfer = static_cast<Transfer *>(userData);
    const size_t bytes = size * count;
    // Tested before appending, so the body never grows past the limit. Exactly 64 MiB still
    // passes: with 67108000 bytes held, a piece of 864 fits and one of 865 is refused.
    if (transfer->body.size() + qsizetype(bytes) > kMaxBodyBytes) {
        transfer->tooLarge = true;
        return 0; // makes curl stop with a write error
    }
    transfer->body.append(data, qsizetype(bytes));
    return bytes;
}

// curl's functions are reached through the CurlApi table, so each deleter carries the pointer to
// it and must be given one when its unique_ptr is built.
struct CurlDeleter {
    const CurlApi *curl;
    void operator()(CURL *h) const { curl->easy_cleanup(h); }
};
struct SlistDeleter {
    const CurlApi *curl;
    void operator()(curl_slist *l) const { curl->slist_free_all(l); }
};

Failure failed(const char *what)
{
    return Failure{QString::fromLatin1(what)};
}

// One request of the program to a web server; every call the program makes
// over HTTP goes through here, so that what they must all carry is set once.
Result<HttpAnswer> perform(const QString &url, const QByteArray *postBody, const QByteArray &contentType,
                           const std::atomic<bool> *cancelled)
{
    if (url.isEmpty())
        return failed("no address");
    const CurlApi *curl = LoadedCurl();
    if (!curl)
        return failed("the HTTP client could not be initialised");

    std::unique_ptr<CURL, CurlDeleter> easy(curl->easy_init(), CurlDeleter{curl});
    if (!easy)
        return failed("the HTTP client could not be initialised");
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl->slist_append(nullptr, "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"), SlistDeleter{curl});
    if (!headers)
        return failed("out of memory");
    const QByteArray typeHeader = "Content-Type: " + contentType;
    if (postBody) {
        // No "Expect: 100-continue" round trip before the body.
        // Appending to a list keeps its head.
        for (const char *line : {typeHeader.constData(), "Expect:"}) {
            if (!curl->slist_append(headers.get(), line))
                return failed("out of memory");
        }
    }
    // The local service answers its guarded addresses (listing, upload) only with its secret.
    const QByteArray proof = ServiceProofHeader(url);
    if (!proof.isEmpty()) {
        if (!curl->slist_append(headers.get(), proof.constData()))
            return failed("out of memory");
    }

    // The household service is trusted by the key pinned at pairing, not by an authority, and
    // asks for this device's key.
    const std::optional<HouseholdLink> household = IsHouseholdUrl(url) ? ActiveHousehold() : std::nullopt;
    QByteArray pin;
    if (household) {
        pin = PinnedKeyOption(household->fingerprint);
        const QByteArray device = "X-Tarnview-Device: " + household->device;
        if (!household->device.isEmpty() && !curl->slist_append(headers.get(), device.constData()))
            return failed("out of memory");
    }

    const QByteArray urlBytes = url.toUtf8();
    Transfer transfer;
    char errorText[CURL_ERROR_SIZE] = {};
    CURL *h = easy.get();
    bool setupOk = curl->easy_setopt(h, CURLOPT_URL, urlBytes.constData()) == CURLE_OK;
    if (postBody) {
        setupOk = setupOk && curl->easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
        setupOk = setupOk && curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(postBody->size())) == CURLE_OK;
        setupOk = setupOk && curl->easy_setopt(h, CURLOPT_POSTFIELDS, postBody->constData()) == CURLE_OK;
    } else {
        setupOk = setupOk && curl->easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    }
    setupOk = setupOk && curl->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    // Plain web addresses only, also after a redirect (no file:// and the like).
    setupOk = setupOk && curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    setupOk = setupOk && curl->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    // A body or the service's secret is sent where it was addressed, never on to where a
    // redirect points.
    setupOk = setupOk
              && curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, postBody || !proof.isEmpty() || household ? 0L : 1L) == CURLE_OK;
    if (household) {
        setupOk = setupOk && curl->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L) == CURLE_OK;
        setupOk = setupOk && curl->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK;
        setupOk = setupOk && curl->easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pin.constData()) == CURLE_OK;
    }
    setupOk = setupOk && curl->easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
    // Without limits an unreachable or stalled host would keep the caller
    // waiting for as long as the operating system keeps the connection alive.
    setupOk = setupOk && curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds) == CURLE_OK;
    setupOk = setupOk && curl->easy_setopt(h, CURLOPT_TIMEOUT, kTotalTimeoutSeconds) == CURLE_OK;
    setupOk = setupOk && curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    setupOk = setupOk && curl->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK;
    setupOk = setupOk && curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody) == CURLE_OK;
    setupOk = setupOk && curl->easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    setupOk = setupOk && curl->easy_setopt(h, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK;
    if (!setupOk)
        return failed("the request could not be set up");

    const CURLcode code = PerformUntil(*curl, h, [cancelled] { return cancelled && cancelled->load(); });
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return failed("cancelled");
    if (transfer.tooLarge)
        return failed("the answer is larger than 64 MiB");
    if (code != CURLE_OK)
        return Failure{QString::fromUtf8(errorText[0] ? errorText : curl->easy_strerror(code))};

    HttpAnswer answer;
    long status = 0;
    if (curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
        answer.status = int(status);
    answer.body = std::move(transfer.body);
    return answer;
}

} // namespace

Result<QString> HttpGet(const QString &url, const std::atomic<bool> *cancelled)
{
    Result<HttpAnswer> answer = perform(url, nullptr, QByteArray(), cancelled);
    if (!answer)
        return Failure{answer.reason()};
    QByteArray body = answer->body;
    if (body.startsWith("\xEF\xBB\xBF"))
        body.remove(0, 3);
    return QString::fromUtf8(body);
}

Result<HttpAnswer> HttpPost(const QString &url, const QByteArray &body, const QByteArray &contentType,
                            const std::atomic<bool> *cancelled)
{
    return perform(url, &body, contentType, cancelled);
}

QString HttpGetText(const QString &url, const std::atomic<bool> *cancelled)
{
    // An empty body and a failed fetch look alike to the caller; only the log tells them apart.
    const Result<QString> answer = HttpGet(url, cancelled);
    if (!answer)
        qCInfo(lcNet) << "no answer from" << url << "-" << answer.reason();
    return answer.valueOr(QString());
}

} // namespace tarnview
