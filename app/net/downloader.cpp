// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/downloader.h"

#include "net/curlloader.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QTime>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarnview {
namespace {

constexpr qint64 kChunkBytes = 512;
// Longest wait for the network between two turns of the event loop.
constexpr int kWaitSliceMs = 15;
constexpr qint32 kSpeedBeforeFirstSecond = 1025;
constexpr qsizetype kMaxSizeText = 511;
constexpr char kAgent[] = "TarnviewDL/2.3";

qint32 clampToInt32(double value)
{
    if (!(value < double(std::numeric_limits<qint32>::max())))
        return std::numeric_limits<qint32>::max();
    if (!(value > double(std::numeric_limits<qint32>::min())))
        return std::numeric_limits<qint32>::min();
    return qint32(value);
}

qint32 clampToInt32(qint64 value)
{
    return qint32(std::clamp<qint64>(value, std::numeric_limits<qint32>::min(),
                                     std::numeric_limits<qint32>::max()));
}

// The announced size as a number: the leading digits of the header value,
// 0 when it has none.
qint32 sizeFromText(const QByteArray &text)
{
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<qint32>::max())
            return std::numeric_limits<qint32>::max();
    }
    return qint32(value);
}

// One transfer driven through a curl multi handle. curl hands the body over
// in chunks of up to its own buffer size; the write callback keeps at most
// one such chunk and pauses the transfer while it is not used up, so that
// the caller can take it 512 bytes at a time and nothing piles up in memory.
class Transfer
{
public:
    Transfer() = default;
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;

    ~Transfer()
    {
        closeUrl();
        closeSession();
    }

    bool openSession()
    {
        m_curl = LoadedCurl();
        if (!m_curl)
            return false;
        m_multi = m_curl->multi_init();
        return m_multi != nullptr;
    }

    // Requests the URL and waits until it answered: the headers of the final
    // HTTP response arrived, or (FTP) the first data or the end of the
    // transfer. False when it could not be opened at all.
    bool openUrl(const QByteArray &url)
    {
        m_easy = m_curl->easy_init();
        if (!m_easy)
            return false;
        // Never a cached copy: ask every cache on the way for a fresh answer.
        m_headers = m_curl->slist_append(nullptr, "Cache-Control: no-cache");
        if (!m_headers)
            return false;
        curl_slist *more = m_curl->slist_append(m_headers, "Pragma: no-cache");
        if (!more)
            return false;
        m_headers = more;

        CURL *h = m_easy;
        bool ok = m_curl->easy_setopt(h, CURLOPT_URL, url.constData()) == CURLE_OK;
        ok = ok && m_curl->easy_setopt(h, CURLOPT_USERAGENT, kAgent) == CURLE_OK;
        ok = ok && m_curl->easy_setopt(h, CURLOPT_HTTPHEADER, m_headers) == CURLE_OK;
        // Web and FTP addresses only, also after a redirect: an address from
        // the network must not make us read local files or speak other protocols.
        ok = ok && m_curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https,ftp") == CURLE_OK;
        ok = ok && m_curl->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp") == CURLE_OK;
        ok = ok && m_curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
        ok = ok && m_curl->easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
        ok = ok && m_curl->easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
        ok = ok && m_curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
        ok = ok && m_curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader) == CURLE_OK;
        ok = ok && m_curl->easy_setopt(h, CURLOPT_HEADERDATA, this) == CURLE_OK;
        ok = ok && m_curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onWrite) == CURLE_OK;
        ok = ok && m_curl->easy_setopt(h, CURLOPT_WRITEDATA, this) == CURLE_OK;
        if (!ok)
            return false;
        if (m_curl->multi_add_handle(m_multi, h) != CURLM_OK)
            return false;
        m_added = true;

        for (;;) {
            if (!perform())
                return false;
            if (m_headersDone || hasData() || m_done)
                break;
            if (!wait())
                return false;
        }
        if (m_headersDone || hasData())
            return true;
        // Finished before any header block was complete: fine for an empty
        // FTP file, a failure otherwise.
        return m_result == CURLE_OK;
    }

    // The announced size text of the final response, "0" when none came.
    QByteArray sizeText() const { return m_contentLength.isEmpty() ? QByteArray("0") : m_contentLength; }

    // Up to `max` bytes of body; 0 at the end of the data or on a failure.
    qint64 read(char *buffer, qint64 max)
    {
        for (;;) {
            if (hasData()) {
                const qint64 n = std::min<qint64>(max, m_pending.size() - m_pendingPos);
                std::memcpy(buffer, m_pending.constData() + m_pendingPos, size_t(n));
                m_pendingPos += n;
                return n;
            }
            if (m_done)
                return 0;
            if (m_paused) {
                // May call onWrite at once with the chunk it held back.
                m_paused = false;
                if (m_curl->easy_pause(m_easy, CURLPAUSE_CONT) != CURLE_OK)
                    return 0;
                continue;
            }
            if (!perform())
                return 0;
            if (!hasData() && !m_done && !m_paused && !wait())
                return 0;
        }
    }

    void closeUrl()
    {
        if (m_easy) {
            if (m_added)
                m_curl->multi_remove_handle(m_multi, m_easy);
            m_curl->easy_cleanup(m_easy);
            m_easy = nullptr;
            m_added = false;
        }
        if (m_headers) {
            m_curl->slist_free_all(m_headers);
            m_headers = nullptr;
        }
        m_pending.clear();
        m_pendingPos = 0;
    }

    void closeSession()
    {
        if (m_multi) {
            m_curl->multi_cleanup(m_multi);
            m_multi = nullptr;
        }
    }

private:
    bool hasData() const { return m_pendingPos < m_pending.size(); }

    // One round of curl work, without waiting.
    bool perform()
    {
        int running = 0;
        if (m_curl->multi_perform(m_multi, &running) != CURLM_OK)
            return false;
        int left = 0;
        while (CURLMsg *msg = m_curl->multi_info_read(m_multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_easy) {
                m_done = true;
                m_result = msg->data.result;
            }
        }
        return true;
    }

    // Waits a moment for the sockets to have something for curl, then lets the
    // application process its events: a server that stalls must not freeze
    // the window that shows the download.
    bool wait()
    {
        if (m_curl->multi_poll(m_multi, nullptr, 0, kWaitSliceMs, nullptr) != CURLM_OK)
            return false;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents();
        return true;
    }

    static size_t onWrite(char *data, size_t size, size_t count, void *user)
    {
        auto *self = static_cast<Transfer *>(user);
        const size_t bytes = size * count;
        if (self->hasData()) {
            self->m_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->m_pending = QByteArray(data, qsizetype(bytes));
        self->m_pendingPos = 0;
        return bytes;
    }

    static size_t onHeader(char *data, size_t size, size_t count, void *user)
    {
        auto *self = static_cast<Transfer *>(user);
        const size_t bytes = size * count;
        const QByteArray line(data, qsizetype(bytes));
        if (line.startsWith("HTTP/")) {
            // Status line of a new response (an interim one, a redirect or the final one).
            self->m_inHttpBlock = true;
            self->m_hasLocation = false;
            self->m_contentLength.clear();
            const QList<QByteArray> parts = line.simplified().split(' ');
            self->m_httpCode = parts.size() > 1 ? parts.at(1).toInt() : 0;
            return bytes;
        }
        if (!self->m_inHttpBlock)
            return bytes;  // FTP server replies, trailers
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty()) {
            self->m_inHttpBlock = false;
            const bool interim = self->m_httpCode >= 100 && self->m_httpCode < 200;
            const bool redirect = self->m_httpCode >= 300 && self->m_httpCode < 400 && self->m_hasLocation;
            if (!interim && !redirect)
                self->m_headersDone = true;
            return bytes;
        }
        const qsizetype colon = trimmed.indexOf(':');
        if (colon > 0) {
            const QByteArray name = trimmed.left(colon).trimmed().toLower();
            const QByteArray value = trimmed.mid(colon + 1).trimmed();
            if (name == "content-length")
                self->m_contentLength = value.left(kMaxSizeText);
            else if (name == "location")
                self->m_hasLocation = !value.isEmpty();
        }
        return bytes;
    }

    const CurlApi *m_curl = nullptr; // set by openSession
    CURLM *m_multi = nullptr;
    CURL *m_easy = nullptr;
    curl_slist *m_headers = nullptr;
    bool m_added = false;

    QByteArray m_pending;
    qsizetype m_pendingPos = 0;
    bool m_paused = false;
    bool m_done = false;
    CURLcode m_result = CURLE_OK;

    bool m_inHttpBlock = false;
    bool m_headersDone = false;
    bool m_hasLocation = false;
    int m_httpCode = 0;
    QByteArray m_contentLength;
};

} // namespace

Cls_DownLoad::Cls_DownLoad(QObject *parent)
    : QObject(parent)
{
}

Cls_DownLoad::~Cls_DownLoad() = default;

bool Cls_DownLoad::DLFileStop()
{
    m_stopRequested = true;
    return false;
}

void Cls_DownLoad::setClock(Clock secondsOfDay)
{
    m_clock = std::move(secondsOfDay);
}

double Cls_DownLoad::now() const
{
    if (m_clock)
        return m_clock();
    return QTime::currentTime().msecsSinceStartOfDay() / 1000.0;
}

qint32 Cls_DownLoad::DLFile(const QString &sRemoteURL, const QString &sLocalFilePath, qint32 lTimeOut)
{
    Q_UNUSED(lTimeOut);  // no time limit, by contract
    // A handler may destroy this object while events are processed; from
    // then on nothing more is reported and the handles are simply closed.
    const QPointer<Cls_DownLoad> alive(this);
    Transfer transfer;

    Q_EMIT entDLFileStatus(1);
    if (!alive)
        return 0;
    if (!transfer.openSession()) {
        Q_EMIT entDLFileStatus(7);
        return 0;
    }

    Q_EMIT entDLFileStatus(2);
    if (!alive)
        return 0;
    const bool opened = transfer.openUrl(sRemoteURL.toUtf8());
    if (!alive) // destroyed by a handler while the answer was awaited
        return 0;
    if (!opened) {
        Q_EMIT entDLFileStatus(8);
        transfer.closeUrl();
        transfer.closeSession();
        if (alive)
            Q_EMIT entDLFileStatus(6);
        return 0;
    }

    Q_EMIT entDLFileStatus(3);
    if (!alive)
        return 0;
    const qint32 announced = sizeFromText(transfer.sizeText());

    // Rounded halves to even, like the elapsed time below.
    const double start = std::nearbyint(now());

    Q_EMIT entDLFileStatus(4);
    if (!alive)
        return 0;

    qint64 total = 0;
    qint32 finalStatus = 9;
    {
        QFile file(sLocalFilePath);
        // Unbuffered: every chunk is on disk before it is reported. A file that
        // cannot be created ends the attempt like the end of the data (9, 6).
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            char buffer[kChunkBytes];
            for (;;) {
                const qint64 got = transfer.read(buffer, kChunkBytes);
                if (!alive)
                    return clampToInt32(total);
                if (got <= 0)
                    break;
                const qint64 written = file.write(buffer, got);
                if (written > 0)
                    total += written;
                if (written != got)
                    break;  // disk full, file gone: over, status 9

                const double elapsed = std::nearbyint(now() - start);
                const qint32 speed = elapsed < 1 ? kSpeedBeforeFirstSecond
                                                 : clampToInt32(std::nearbyint(double(total) / elapsed));
                Q_EMIT entDLFileDowning(sRemoteURL, clampToInt32(total), announced, speed);
                if (!alive)
                    return clampToInt32(total);

                if (m_stopRequested) {
                    m_stopRequested = false;
                    finalStatus = 5;
                    break;
                }
                if (QCoreApplication::instance())
                    QCoreApplication::processEvents();
                if (!alive)
                    return clampToInt32(total);
            }
        }
        Q_EMIT entDLFileStatus(finalStatus);
        if (!alive)
            return clampToInt32(total);
    }  // the local file is closed here
    transfer.closeUrl();
    transfer.closeSession();
    Q_EMIT entDLFileStatus(6);
    return clampToInt32(total);
}

} // namespace tarnview
