// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/updatecheck.h"

#include "testhttpserver.h"

#include <QTcpServer>
#include <QTest>

using testsupport::TestHttpServer;

namespace {

const QString kRunning = QStringLiteral("V2.3");
const QString kUrl = QStringLiteral("http://127.0.0.1/download/update.exe");

// Update files as the service may serve them; a null body means "no such
// file": the server's 404 HTML page, which has no "|".
void addUpdateFileRows()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("failed");

    const QByteArray url = kUrl.toUtf8();
    QTest::newRow("same version") << "V2.3|" + url << QString() << false;
    QTest::newRow("lower version is an update too") << "V2.2|" + url << kUrl << false;
    QTest::newRow("label differs in case") << "v2.3|" + url << kUrl << false;
    QTest::newRow("label not trimmed") << " V2.3|" + url << kUrl << false;
    QTest::newRow("further fields ignored") << "V2.4|" + url + "|notes|more" << kUrl << false;
    QTest::newRow("empty address") << QByteArray("V2.4|") << QString() << false;
    QTest::newRow("line end kept") << "V2.4|" + url + "\r\n" << kUrl + QStringLiteral("\r\n") << false;
    QTest::newRow("no bar") << QByteArray("V2.4 " + url) << QString() << true;
    QTest::newRow("empty file") << QByteArray("") << QString() << true;
    QTest::newRow("404 page") << QByteArray() << QString() << true;
}

} // namespace

class TestUpdateCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void updateUrlFromFile_data() { addUpdateFileRows(); }
    void updateUrlFromFile();
    void checkForUpdate_data();
    void checkForUpdate();

private:
    TestHttpServer m_server;
    int m_row = 0;
};

void TestUpdateCheck::initTestCase()
{
    QVERIFY(m_server.port() != 0);
}

void TestUpdateCheck::updateUrlFromFile()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    QFETCH(bool, failed);
    const QString text = body.isNull() ? QStringLiteral("<html><body>not here</body></html>") : QString::fromUtf8(body);

    const tarnview::Result<QString> url = tarnview::UpdateUrlFromFile(text, kRunning);
    QCOMPARE(url.valueOr(QString()), expected);
    QCOMPARE(!url.ok(), failed);
}

void TestUpdateCheck::checkForUpdate_data()
{
    addUpdateFileRows();
    QTest::newRow("service unreachable") << QByteArray("unreachable") << QString() << true;
}

void TestUpdateCheck::checkForUpdate()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    QFETCH(bool, failed);

    // Every row gets its own service path, so replies never mix.
    const QByteArray base = "/row" + QByteArray::number(++m_row) + "/Nubix_V2";
    QString serviceBase = m_server.url(QString::fromUtf8(base));
    if (body == "unreachable") {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        serviceBase = QStringLiteral("http://127.0.0.1:%1/Nubix_V2").arg(probe.serverPort());
    } else if (!body.isNull()) {
        TestHttpServer::Reply reply = TestHttpServer::ok(body);
        reply.head.replace("application/octet-stream", "text/plain");
        m_server.setReply(base + "/update.txt", reply);
    }

    const tarnview::Result<QString> url = tarnview::CheckForUpdate(serviceBase, kRunning);
    QCOMPARE(url.valueOr(QString()), expected);
    QCOMPARE(!url.ok(), failed);
}

QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
