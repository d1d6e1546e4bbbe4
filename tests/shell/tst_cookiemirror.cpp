// SPDX-License-Identifier: GPL-3.0-or-later
// The synchronous copy of a profile's cookies must read like document.cookie.
#include "shell/ui/cookiemirror.h"
#include "shell/ui/webbrowser.h"

#include <QDateTime>
#include <QTest>

using namespace tarnview;

namespace {

// Adds hand-built cookies to a CookieMirror and compares the string it gives back for a URL, then
// checks two static conversions: a script's assignment into a cookie, and a typed address into a
// URL. The helper here builds the plain cookies, and a test sets further attributes itself before
// add(). Every test makes its own mirror, so nothing carries over between tests or data rows. No
// window is created, so a main without a GUI is enough.
QNetworkCookie cookie(const char *name, const char *value, const QString &domain, const QString &path)
{
    QNetworkCookie c(name, value);
    c.setDomain(domain);
    c.setPath(path);
    return c;
}

} // namespace

class TestCookieMirror : public QObject {
    Q_OBJECT
private slots:
    void documentCookie_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("start page") << "http://127.0.0.1:47613/Nubix_V2" << "DOZUZE=True; DOZUZE=CODE; x=1";
        QTest::newRow("player page") << "http://127.0.0.1:47613/Nubix_V2/Player.Asp?a=b" << "DOZUZE=True; DOZUZE=CODE; x=1";
        QTest::newRow("root") << "http://127.0.0.1:47613/" << "DOZUZE=CODE; x=1";
        // A cookie path matches whole segments: /Nubix_V2 covers /Nubix_V2 and
        // /Nubix_V2/Player.Asp but not /Nubix_V2x, which leaves the two cookies set at /.
        QTest::newRow("path prefix is not a segment") << "http://127.0.0.1:47613/Nubix_V2x" << "DOZUZE=CODE; x=1";
        QTest::newRow("other host") << "http://127.0.0.2:47613/Nubix_V2" << "";
        QTest::newRow("not a web page") << "about:blank" << "";
    }

    void documentCookie()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        CookieMirror mirror;
        mirror.add(cookie("DOZUZE", "CODE", QStringLiteral("127.0.0.1"), QStringLiteral("/")));
        mirror.add(cookie("x", "1", QStringLiteral("127.0.0.1"), QStringLiteral("/")));
        // Set later by the page, with its default path: longer paths come first.
        mirror.add(cookie("DOZUZE", "True", QStringLiteral("127.0.0.1"), QStringLiteral("/Nubix_V2")));
        QNetworkCookie httpOnly = cookie("secret", "s", QStringLiteral("127.0.0.1"), QStringLiteral("/"));
        httpOnly.setHttpOnly(true);
        mirror.add(httpOnly);
        QNetworkCookie secure = cookie("tls", "t", QStringLiteral("127.0.0.1"), QStringLiteral("/"));
        secure.setSecure(true);
        mirror.add(secure);
        QNetworkCookie expired = cookie("old", "o", QStringLiteral("127.0.0.1"), QStringLiteral("/"));
        expired.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(-1));
        mirror.add(expired);
        QCOMPARE(mirror.documentCookie(QUrl(url)), expected);
    }

    void replaceAndRemoveKeepOrder()
    {
        CookieMirror mirror;
        mirror.add(cookie("a", "1", QStringLiteral("h.test"), QStringLiteral("/")));
        mirror.add(cookie("b", "2", QStringLiteral("h.test"), QStringLiteral("/")));
        // Same name, domain and path as the first cookie, so it takes over that cookie's place:
        // a=3 stays ahead of b=2 instead of moving to the end.
        mirror.add(cookie("a", "3", QStringLiteral("h.test"), QStringLiteral("/")));
        QCOMPARE(mirror.documentCookie(QUrl(QStringLiteral("http://h.test/"))), QStringLiteral("a=3; b=2"));
        // Removal goes by name, domain and path. The value is empty here although the stored one
        // is 3.
        mirror.remove(cookie("a", "", QStringLiteral("h.test"), QStringLiteral("/")));
        QCOMPARE(mirror.documentCookie(QUrl(QStringLiteral("http://h.test/"))), QStringLiteral("b=2"));
    }

    void domainCookiesReachSubdomains()
    {
        CookieMirror mirror;
        mirror.add(cookie("d", "1", QStringLiteral(".example.test"), QStringLiteral("/")));
        mirror.add(cookie("h", "2", QStringLiteral("example.test"), QStringLiteral("/")));
        QCOMPARE(mirror.documentCookie(QUrl(QStringLiteral("http://www.example.test/"))), QStringLiteral("d=1"));
        QCOMPARE(mirror.documentCookie(QUrl(QStringLiteral("http://example.test/"))), QStringLiteral("d=1; h=2"));
        // The name ends in example.test but has no dot before it, so a plain suffix comparison
        // would wrongly match.
        QCOMPARE(mirror.documentCookie(QUrl(QStringLiteral("http://badexample.test/"))), QString());
    }

    void assignmentMakesAHostOnlyCookie()
    {
        const QUrl page(QStringLiteral("http://127.0.0.1:9/Nubix_V2/Player.Asp?x=1"));
        const QNetworkCookie c = CookieMirror::cookieFromAssignment(page, QStringLiteral("DOZUZE=True"));
        QCOMPARE(c.name(), QByteArray("DOZUZE"));
        QCOMPARE(c.value(), QByteArray("True"));
        QCOMPARE(c.domain(), QStringLiteral("127.0.0.1"));
        // The default path is the page's path up to its last slash, without the query:
        // /Nubix_V2/Player.Asp gives /Nubix_V2.
        QCOMPARE(c.path(), QStringLiteral("/Nubix_V2"));
        QVERIFY(c.isSessionCookie());
        QVERIFY(CookieMirror::cookieFromAssignment(page, QStringLiteral("novalue")).name().isEmpty());
    }

    void backslashesBecomePathSeparators_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("url");
        QTest::newRow("conversion page") << "http://h.test/Nubix_V2\\ToTNPass.asp" << "http://h.test/Nubix_V2/ToTNPass.asp";
        // After the question mark a backslash is data, so it is percent-encoded as %5C and not
        // turned round.
        QTest::newRow("query keeps it") << "http://h.test/a?x=\\b" << "http://h.test/a?x=%5Cb";
        QTest::newRow("not a web address") << "about:blank" << "about:blank";
    }

    void backslashesBecomePathSeparators()
    {
        QFETCH(QString, address);
        QFETCH(QString, url);
        QCOMPARE(WebBrowser::addressToUrl(address).toString(QUrl::FullyEncoded), url);
    }
};

QTEST_GUILESS_MAIN(TestCookieMirror)
#include "tst_cookiemirror.moc"
