// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/updatecheck.h"

#include "net/refusedupdate.h"

#include "testhttpserver.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using testsupport::TestHttpServer;

namespace {

// Rows compare labels with this text exactly: another case, a leading space or a lower number all
// count as a different version, and so as an update.
const QString kRunning = QStringLiteral("V2.3");
const QString kUrl = QStringLiteral("http://127.0.0.1/download/update.exe");

// Update files as the service may serve them; a null body means "no such
// file": the server's 404 HTML page, which has no "|".
void addUpdateFileRows()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("label"); // the version on offer, when the check worked
    QTest::addColumn<bool>("failed");

    const QByteArray url = kUrl.toUtf8();
    // An empty address means there is nothing to download. The failed column tells that apart from
    // a check that did not work.
    const QString none;
    QTest::newRow("same version") << "V2.3|" + url << none << u"V2.3"_qs << false;
    QTest::newRow("lower version is an update too") << "V2.2|" + url << kUrl << u"V2.2"_qs << false;
    QTest::newRow("label differs in case") << "v2.3|" + url << kUrl << u"v2.3"_qs << false;
    QTest::newRow("label not trimmed") << " V2.3|" + url << kUrl << u" V2.3"_qs << false;
    QTest::newRow("further fields ignored") << "V2.4|" + url + "|notes|more" << kUrl << u"V2.4"_qs << false;
    // The label differs, but nothing follows the bar: the check still works and reports V2.4,
    // while the address stays empty as in the same-version row.
    QTest::newRow("empty address") << QByteArray("V2.4|") << none << u"V2.4"_qs << false;
    QTest::newRow("line end kept") << "V2.4|" + url + "\r\n" << kUrl + QStringLiteral("\r\n") << u"V2.4"_qs
                                   << false;
    QTest::newRow("no bar") << QByteArray("V2.4 " + url) << none << none << true;
    // Empty but not null, so checkForUpdate() serves it as a real file of no bytes, while the null
    // body of the next row is not served at all.
    QTest::newRow("empty file") << QByteArray("") << none << none << true;
    QTest::newRow("404 page") << QByteArray() << none << none << true;
}

} // namespace

class TestUpdateCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void updateOfferFromFile_data() { addUpdateFileRows(); }
    void updateOfferFromFile();
    void checkForUpdate_data();
    void checkForUpdate();
    void refusedOfferIsRemembered_data();
    void refusedOfferIsRemembered();

private:
    QTemporaryDir m_config;
    TestHttpServer m_server;
    int m_row = 0;
};

void TestUpdateCheck::initTestCase()
{
    QVERIFY(m_server.port() != 0);
    // The per-user store lives in a private folder.
    QVERIFY(m_config.isValid());
    // Must be set before a refusal is first stored or looked up, or the user's real settings would
    // be read and changed.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
}

void TestUpdateCheck::updateOfferFromFile()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    QFETCH(QString, label);
    QFETCH(bool, failed);
    const QString text = body.isNull() ? QStringLiteral("<html><body>not here</body></html>") : QString::fromUtf8(body);

    const tarnview::Result<tarnview::UpdateOffer> offer = tarnview::UpdateOfferFromFile(text, kRunning);
    // valueOr({}) turns a failed result into an offer with empty fields, so failing rows can
    // expect empty texts without a branch of their own.
    QCOMPARE(offer.valueOr({}).url, expected);
    QCOMPARE(offer.valueOr({}).version, label);
    QCOMPARE(!offer.ok(), failed);
}

void TestUpdateCheck::checkForUpdate_data()
{
    addUpdateFileRows();
    // The body is only a marker that checkForUpdate() looks for; it is never served.
    QTest::newRow("service unreachable") << QByteArray("unreachable") << QString() << QString() << true;
}

void TestUpdateCheck::checkForUpdate()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    QFETCH(bool, failed);

    // Every row gets its own service path, so replies never mix.
    const QByteArray base = "/row" + QByteArray::number(++m_row) + "/Nubix_V2";
    // The first row gets /row1/Nubix_V2, the second /row2/Nubix_V2. For a null body no reply is
    // registered under that path.
    QString serviceBase = m_server.url(QString::fromUtf8(base));
    if (body == "unreachable") {
        // Listening finds a free port. The socket closes at the end of this block, so nobody
        // answers there when the check runs.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        serviceBase = QStringLiteral("http://127.0.0.1:%1/Nubix_V2").arg(probe.serverPort());
    } else if (!body.isNull()) {
        TestHttpServer::Reply reply = TestHttpServer::ok(body);
        reply.head.replace("application/octet-stream", "text/plain");
        // CheckForUpdate() is given only the base, so the file name has to be added there: the
        // first row's reply sits at /row1/Nubix_V2/update.txt.
        m_server.setReply(base + "/update.txt", reply);
    }

    const tarnview::Result<tarnview::UpdateOffer> offer = tarnview::CheckForUpdate(serviceBase, kRunning);
    QCOMPARE(offer.valueOr({}).url, expected);
    QCOMPARE(!offer.ok(), failed);
}

void TestUpdateCheck::refusedOfferIsRemembered_data()
{
    QTest::addColumn<QStringList>("refused"); // version, address; empty: nothing remembered
    QTest::addColumn<QStringList>("offer");
    QTest::addColumn<bool>("offeredAgain");
    const QStringList offer{u"V2.4"_qs, kUrl};
    QTest::newRow("nothing refused") << QStringList() << offer << true;
    // A refusal holds only while both version and address match; the two rows after this one
    // change one of them each, and the offer is made again.
    QTest::newRow("the same offer") << offer << offer << false;
    QTest::newRow("a new version") << offer << QStringList{u"V2.5"_qs, kUrl} << true;
    QTest::newRow("a new address")
        << offer << QStringList{u"V2.4"_qs, u"http://127.0.0.1/download/update-2.exe"_qs} << true;
    // An address as the file gives it, line end and list separator included.
    const QStringList odd{u"V2.4"_qs, u"http://127.0.0.1/a,b.exe\r\n"_qs};
    // The comma and the line end must come back from the store unchanged, or the same offer would
    // look new.
    QTest::newRow("odd address, same offer") << odd << odd << false;
}

void TestUpdateCheck::refusedOfferIsRemembered()
{
    QFETCH(QStringList, refused);
    QFETCH(QStringList, offer);
    QFETCH(bool, offeredAgain);
    // Drops what the row before stored, which could otherwise answer for this one. The file may
    // not exist yet, so the result is not checked.
    QFile::remove(m_config.filePath(QStringLiteral("tarnview.ini")));
    if (!refused.isEmpty())
        tarnview::RememberRefusedUpdate({refused.at(0), refused.at(1)});
    QCOMPARE(tarnview::IsRefusedUpdate({offer.at(0), offer.at(1)}), !offeredAgain);
}

QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
