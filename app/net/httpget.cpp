// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/httpget.h"

#include <QByteArray>

#include <curl/curl.h>

#include <memory>

namespace tarnview {
namespace {

// A body this large is no listing and no update file; refusing it keeps a
// misbehaving server from eating the memory.
constexpr qsizetype kMaxBodyBytes = qsizetype(64) * 1024 * 1024;

constexpr long kConnectTimeoutSeconds = 5;
constexpr long kTotalTimeoutSeconds = 60;

bool ensureCurlInitialised()
{
    // Function-local static: initialised once, thread-safe.
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

size_t collectBody(char *data, size_t size, size_t count, void *userData)
{
    auto *body = static_cast<QByteArray *>(userData);
    const size_t bytes = size * count;
    if (body->size() + qsizetype(bytes) > kMaxBodyBytes)
        return 0;  // makes curl stop with a write error
    body->append(data, qsizetype(bytes));
    return bytes;
}

struct CurlDeleter {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

} // namespace

QString HttpGetText(const QString &url)
{
    if (url.isEmpty() || !ensureCurlInitialised())
        return {};

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return {};
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"));
    if (!headers)
        return {};

    const QByteArray urlBytes = url.toUtf8();
    QByteArray body;
    CURL *h = curl.get();
    bool setupOk = curl_easy_setopt(h, CURLOPT_URL, urlBytes.constData()) == CURLE_OK;
    setupOk = setupOk && curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    setupOk = setupOk && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    // Plain web addresses only, also after a redirect (no file:// and the like).
    setupOk = setupOk && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    setupOk = setupOk && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    setupOk = setupOk && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    setupOk = setupOk && curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
    // Without limits an unreachable or stalled host would freeze the window
    // for as long as the operating system keeps the connection alive.
    setupOk = setupOk && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds) == CURLE_OK;
    setupOk = setupOk && curl_easy_setopt(h, CURLOPT_TIMEOUT, kTotalTimeoutSeconds) == CURLE_OK;
    setupOk = setupOk && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    setupOk = setupOk && curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK;
    setupOk = setupOk && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody) == CURLE_OK;
    setupOk = setupOk && curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    if (!setupOk)
        return {};

    if (curl_easy_perform(h) != CURLE_OK)
        return {};

    if (body.startsWith("\xEF\xBB\xBF"))
        body.remove(0, 3);
    return QString::fromUtf8(body);
}

} // namespace tarnview
