// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QNetworkCookie>
#include <QObject>
#include <QUrl>

class QWebEngineCookieStore;

namespace tarnview {

// Keeps a copy of a profile's cookies so that a document's cookie string can
// be read synchronously, the way a page script sees `document.cookie`.
class CookieMirror : public QObject {
    Q_OBJECT
public:
    explicit CookieMirror(QObject *parent = nullptr);

    // Follows the cookies `store` adds and removes from now on. Cookies the
    // store kept from an earlier run are not reported here (the engine does
    // not announce them reliably); pages read those through their document.
    void attach(QWebEngineCookieStore *store);

    void add(const QNetworkCookie &cookie);
    void remove(const QNetworkCookie &cookie);

    // `document.cookie` of a document at `url`: the cookies that match its
    // host and path, not HttpOnly, not expired, secure ones only over https,
    // longer paths first and older cookies first among equal paths, joined
    // by "; ".
    QString documentCookie(const QUrl &url) const;

    // The cookie that `document.cookie = nameValue` creates on a document at
    // `url` (host-only, default path of the url, a session cookie), or an
    // invalid cookie (empty name) when nameValue holds no cookie.
    static QNetworkCookie cookieFromAssignment(const QUrl &url, const QString &nameValue);

signals:
    void changed();

private:
    struct Entry {
        QNetworkCookie cookie;
        quint64 order;
    };
    static bool sameKey(const QNetworkCookie &a, const QNetworkCookie &b);
    QList<Entry> m_entries;
    quint64 m_nextOrder = 0;
};

} // namespace tarnview
