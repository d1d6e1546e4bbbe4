// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/ui/cookiemirror.h"

#include <QDateTime>
#include <QWebEngineCookieStore>
#include <algorithm>

namespace tarnview {
namespace {

// Holds an in-memory list of cookies and derives from it the string a page at a given URL would
// read. attach() feeds the store's signals into add() and remove(), which find entries by
// sameKey() and emit changed() once the list is updated. documentCookie() filters and sorts afresh
// on each call; expired entries are skipped there, not deleted. cookieFromAssignment() only builds
// a cookie, which enters the list when it is passed to add().
QString normalisedDomain(const QNetworkCookie &cookie)
{
    QString domain = cookie.domain().toLower();
    if (domain.startsWith(u'.'))
        domain.remove(0, 1);
    return domain;
}

bool domainMatches(const QNetworkCookie &cookie, const QString &host)
{
    const QString domain = normalisedDomain(cookie);
    if (domain.isEmpty() || host == domain)
        return true;
    // Only cookies set for a domain (leading dot) reach its subdomains.
    return cookie.domain().startsWith(u'.') && host.endsWith(u'.' + domain);
}

bool pathMatches(const QString &cookiePath, const QString &requestPath)
{
    if (cookiePath.isEmpty() || cookiePath == requestPath)
        return true;
    if (!requestPath.startsWith(cookiePath))
        return false;
    // The prefix must end at a segment border: "/docs" matches "/docs/a" but not "/docsearch".
    // Equal paths have already returned, so requestPath is longer here and at() stays in range.
    return cookiePath.endsWith(u'/') || requestPath.at(cookiePath.size()) == u'/';
}

QString defaultPath(const QUrl &url)
{
    const QString path = url.path();
    if (!path.startsWith(u'/'))
        return QStringLiteral("/");
    const qsizetype slash = path.lastIndexOf(u'/');
    // "/a/b.html" gives "/a", while "/b.html" has its last slash at 0 and gives "/".
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

} // namespace

CookieMirror::CookieMirror(QObject *parent) : QObject(parent) {}

void CookieMirror::attach(QWebEngineCookieStore *store)
{
    connect(store, &QWebEngineCookieStore::cookieAdded, this, &CookieMirror::add);
    connect(store, &QWebEngineCookieStore::cookieRemoved, this, &CookieMirror::remove);
}

bool CookieMirror::sameKey(const QNetworkCookie &a, const QNetworkCookie &b)
{
    // Value, expiry and flags are not compared, so a removal finds its entry whatever value is
    // stored. An empty path counts as "/".
    return a.name() == b.name() && normalisedDomain(a) == normalisedDomain(b)
        && (a.path().isEmpty() ? QStringLiteral("/") : a.path())
        == (b.path().isEmpty() ? QStringLiteral("/") : b.path());
}

void CookieMirror::add(const QNetworkCookie &cookie)
{
    for (Entry &entry : m_entries) {
        if (sameKey(entry.cookie, cookie)) {
            // A replaced cookie keeps its creation order, as browsers do.
            entry.cookie = cookie;
            emit changed();
            return;
        }
    }
    // The counter never goes back, so a cookie removed and added again counts as new and sorts
    // after older ones of equal path length.
    m_entries.append({cookie, m_nextOrder++});
    emit changed();
}

void CookieMirror::remove(const QNetworkCookie &cookie)
{
    if (m_entries.removeIf([&](const Entry &entry) { return sameKey(entry.cookie, cookie); }) > 0)
        emit changed();
}

QString CookieMirror::documentCookie(const QUrl &url) const
{
    const QString scheme = url.scheme().toLower();
    if (scheme != u"http" && scheme != u"https")
        return {};
    const QString host = url.host().toLower();
    const QString path = url.path().isEmpty() ? QStringLiteral("/") : url.path();
    const QDateTime now = QDateTime::currentDateTimeUtc();

    // These pointers refer into m_entries, so the list must not change before the string is built.
    QList<const Entry *> matching;
    for (const Entry &entry : m_entries) {
        const QNetworkCookie &c = entry.cookie;
        if (c.isHttpOnly() || (c.isSecure() && scheme != u"https"))
            continue;
        // Session cookies carry no expiry date, so they must be exempted before the comparison.
        if (!c.isSessionCookie() && c.expirationDate().toUTC() <= now)
            continue;
        if (!domainMatches(c, host) || !pathMatches(c.path(), path))
            continue;
        matching.append(&entry);
    }
    std::stable_sort(matching.begin(), matching.end(), [](const Entry *a, const Entry *b) {
        // Length stands for how specific a path is: "/docs" (5) comes before "/" (1). The order
        // numbers are unique and settle the ties.
        const qsizetype la = a->cookie.path().size();
        const qsizetype lb = b->cookie.path().size();
        return la != lb ? la > lb : a->order < b->order;
    });

    QStringList pieces;
    for (const Entry *entry : matching) {
        const QString name = QString::fromUtf8(entry->cookie.name());
        const QString value = QString::fromUtf8(entry->cookie.value());
        pieces.append(name.isEmpty() ? value : name + u'=' + value);
    }
    return pieces.join(QStringLiteral("; "));
}

QNetworkCookie CookieMirror::cookieFromAssignment(const QUrl &url, const QString &nameValue)
{
    // Attributes after the first semicolon are ignored, and only the first equals sign splits the
    // pair: "a=b=c; path=/x" gives name "a" and value "b=c".
    const QString pair = nameValue.section(u';', 0, 0).trimmed();
    const qsizetype eq = pair.indexOf(u'=');
    const QString name = eq < 0 ? QString() : pair.left(eq).trimmed();
    const QString value = eq < 0 ? pair : pair.mid(eq + 1).trimmed();
    if (name.isEmpty())
        return QNetworkCookie();
    QNetworkCookie cookie(name.toUtf8(), value.toUtf8());
    // Without a leading dot, domainMatches() keeps the cookie to this exact host.
    cookie.setDomain(url.host().toLower());
    cookie.setPath(defaultPath(url));
    return cookie;
}

} // namespace tarnview
