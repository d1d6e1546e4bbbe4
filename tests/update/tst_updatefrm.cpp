// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/ui/updatefrm.h"

#include "net/signature.h"
#include "shell/ui/messagebox.h"

#include "testhttpserver.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

using tarnview::UpdateFrm;
using testsupport::TestHttpServer;

namespace {

// True only if the file opened and took the whole of data; older content is truncated first.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A file that cannot be opened gives an empty array, just like an empty file, so callers compare
// with content they know is not empty.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An Ed25519 key pair made for the test run.
struct SigningKey {
    // Owned by this object and freed in the destructor, so keep one instance and do not copy it.
    // Creation can fail and leave null; initTestCase() checks that before the key is used.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ~SigningKey() { EVP_PKEY_free(key); }

    QByteArray publicPem() const
    {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char *data = nullptr;
        // data points into the BIO's own memory, so the bytes are copied into out before the BIO
        // is freed.
        const long len = BIO_get_mem_data(bio, &data);
        QByteArray out(data, len);
        BIO_free(bio);
        return out;
    }

    QByteArray sign(const QByteArray &message) const
    {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        // An Ed25519 signature is 64 bytes long. len goes in as the room in the buffer and comes
        // back as the length written.
        QByteArray sig(64, '\0');
        size_t len = 64;
        // No digest is named because Ed25519 does its own hashing. For the same reason the message
        // is signed in a single EVP_DigestSign() call and not fed in pieces.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &len,
                       reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()));
        EVP_MD_CTX_free(ctx);
        return sig;
    }
};

// The updater used in the tests: a script that notes where it was started.
const QByteArray kUpdater = "#!/bin/sh\npwd > started.txt\n";

// A window whose "end the program" only counts, and whose titles are recorded.
struct Harness {
    explicit Harness(const QString &folder, const QString &key)
        : frm(folder, key)
    {
        // Stands in for quitting, so a test can go on after the window has ended the program and
        // can check that this happened exactly once.
        frm.setEndProgram([this] { ++ended; });
        // Connected after the window is built, so titles holds later changes only and not the
        // title set during construction.
        QObject::connect(&frm, &QWidget::windowTitleChanged, &frm, [this](const QString &t) { titles.append(t); });
    }
    // The lookups go by object name and give null when no such child exists, so renaming a child
    // of the window breaks these tests. window() checks label, bar and both timers before using
    // them.
    QLabel *label() { return frm.findChild<QLabel *>(QStringLiteral("Label1")); }
    QProgressBar *bar() { return frm.findChild<QProgressBar *>(QStringLiteral("Bar1")); }
    QTimer *timer(const char *name) { return frm.findChild<QTimer *>(QLatin1String(name)); }

    // Declared first, so the window is built before the counter and the list; the callbacks that
    // touch those are installed only in the constructor body, when all three exist.
    UpdateFrm frm;
    int ended = 0;
    QStringList titles;
};

} // namespace

// Drives the update window against a local server. Two ways are used: StartDown() runs the real
// chain of timers, download, signature check and updater start, while direct calls of the Cdf_
// methods replay single download events without any network. The server, the key pair and the
// message list are shared by all tests; the program folder and the list's content are renewed by
// init().
class TestUpdateFrm : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void window();
    void statusCaptions_data();
    void statusCaptions();
    void progressTexts_data();
    void progressTexts();
    void updateStartsSignedUpdater_data();
    void updateStartsSignedUpdater();
    void refusedUpdaters_data();
    void refusedUpdaters();
    void failedUpdateCarriesOn_data();
    void failedUpdateCarriesOn();
    void closingDuringDownloadEndsProgram();

private:
    QString keyPath() const { return m_keyDir.filePath(QStringLiteral("updater-public.pem")); }

    TestHttpServer m_server;
    QTemporaryDir m_keyDir;
    std::unique_ptr<QTemporaryDir> m_folder;  // a fresh program folder per test
    SigningKey m_key;
    // Filled by the handler from initTestCase() in place of message boxes on screen; init()
    // empties it, so counts hold for one row.
    QList<tarnview::MessageRequest> m_messages;
};

void TestUpdateFrm::initTestCase()
{
    QVERIFY(m_server.port() != 0);
    // Has to come before the key is written out and before the signatures below are made, as both
    // use it.
    QVERIFY(m_key.key);
    QVERIFY(writeFile(keyPath(), m_key.publicPem()));
    // Answers OK at once. A real message box would wait for a click and block the run.
    tarnview::SetMessageHandler([this](const tarnview::MessageRequest &r) {
        m_messages.append(r);
        return int(tarnview::MsgOk);
    });
    m_server.setReply("/update.exe", TestHttpServer::ok(kUpdater));
    m_server.setReply("/update.exe.sig", TestHttpServer::ok(m_key.sign(kUpdater)));
    m_server.setReply("/forged.exe", TestHttpServer::ok(kUpdater));
    // A well-formed signature by the right key, but over other bytes, so only the comparison with
    // the downloaded file can reject it.
    m_server.setReply("/forged.exe.sig", TestHttpServer::ok(m_key.sign("something else")));
    // No reply is registered for /unsigned.exe.sig, which makes this the row with the missing
    // signature.
    m_server.setReply("/unsigned.exe", TestHttpServer::ok(kUpdater));
    // 40 pieces of 512 bytes, 20480 in all, so the window can be closed while most of the file is
    // still to come. The signature is a good one: only the closing keeps this download from going
    // further.
    m_server.setReply("/slow.exe", TestHttpServer::ok(QByteArray(40 * 512, 'z'), true, 512, 50));
    m_server.setReply("/slow.exe.sig", TestHttpServer::ok(m_key.sign(QByteArray(40 * 512, 'z'))));
}

// Qt Test calls this before each test function and again before each data row, so no row sees
// files or messages of another.
void TestUpdateFrm::init()
{
    m_folder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_folder->isValid());
    m_messages.clear();
}

void TestUpdateFrm::cleanupTestCase()
{
    // The installed handler captures this object, so it is taken out before the object goes away.
    tarnview::SetMessageHandler({});
}

void TestUpdateFrm::window()
{
    const QByteArray skin = "QLabel { color: #204080; }";
    // Written before the window exists, so that the style sheet is in the program folder whenever
    // the window looks for it.
    QVERIFY(writeFile(m_folder->filePath(QStringLiteral("Skin.she")), skin));
    Harness h(m_folder->path(), keyPath());
    UpdateFrm &frm = h.frm;
    QCOMPARE(frm.windowTitle(), QStringLiteral(u"软件升级"));
    // 6795 x 1065 twips, fixed.
    QCOMPARE(frm.size(), QSize(453, 71));
    // At 15 twips to the pixel, 6795 / 15 = 453 and 1065 / 15 = 71. Equal minimum and maximum
    // sizes are what keeps the user from resizing the window.
    QCOMPARE(frm.minimumSize(), frm.maximumSize());
    const Qt::WindowFlags flags = frm.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QCOMPARE(frm.windowType(), Qt::Tool);

    QVERIFY(h.label() && h.bar());
    QCOMPARE(h.label()->text(), QStringLiteral(u"更新进度："));
    QCOMPARE(h.label()->y(), 16);
    QCOMPARE(h.label()->x(), (453 - h.label()->width()) / 2);
    QCOMPARE(h.bar()->geometry(), QRect(24, 40, 409, 17));
    QCOMPARE(h.bar()->minimum(), 0);
    QCOMPARE(h.bar()->maximum(), 100);
    QCOMPARE(h.bar()->value(), 0);

    QTimer *load = h.timer("load");
    QTimer *open = h.timer("OpenUptate");
    QVERIFY(load && open);
    QCOMPARE(load->interval(), 500);
    QCOMPARE(open->interval(), 1200);
    // Building the window must not start anything: load waits for StartDown(), and OpenUptate for
    // status 6.
    QVERIFY(!load->isActive());
    QVERIFY(!open->isActive());

    frm.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frm));
    // It may be the program's only window: closing it must be able to end the application.
    QVERIFY(frm.testAttribute(Qt::WA_QuitOnClose));
    QCOMPARE(qApp->styleSheet(), QString::fromUtf8(skin));
    // The style sheet belongs to the whole application; left in place it would also apply to the
    // windows of the later tests.
    qApp->setStyleSheet(QString());
    const QRect area = frm.screen()->availableGeometry();
    // One pixel of tolerance, because centring an odd size in an even area, or the other way
    // round, has to round.
    QVERIFY(qAbs(frm.geometry().center().x() - area.center().x()) <= 1);
    QVERIFY(qAbs(frm.geometry().center().y() - area.center().y()) <= 1);

    // StartDown() only arms the 500 ms timer. It is stopped again before the event loop runs, so
    // this address is never contacted.
    frm.StartDown(QStringLiteral("http://127.0.0.1:1/never"));
    QVERIFY(load->isActive());
    load->stop();
    QCOMPARE(h.ended, 0);

    // Closing by hand counts as ending the program, and it must do so once.
    frm.close();
    QCOMPARE(h.ended, 1);
}

void TestUpdateFrm::statusCaptions_data()
{
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<bool>("opensUpdater");

    QTest::newRow("completed") << QList<int>{1, 2, 3, 4, 9, 6}
                               << QStringList{u"连接远程服务器..."_qs, u"发送下载更新请求..."_qs,
                                              u"获取远程文件信息..."_qs, u"正在下载更新数据..."_qs,
                                              u"连接服务器"_qs, u"数据下载完成"_qs}
                               << true;
    // Status 6 follows the failed request too. It reports the end of the attempt, not success, so
    // the opening step is armed here as well and has to find out that the file is missing.
    QTest::newRow("address cannot be opened")
        << QList<int>{1, 2, 8, 6}
        << QStringList{u"连接远程服务器..."_qs, u"发送下载更新请求..."_qs, u"发送请求失败"_qs, u"数据下载完成"_qs}
        << true;
    QTest::newRow("stopped") << QList<int>{1, 2, 3, 4, 5, 6}
                             << QStringList{u"连接远程服务器..."_qs, u"发送下载更新请求..."_qs,
                                            u"获取远程文件信息..."_qs, u"正在下载更新数据..."_qs,
                                            u"数据停止下载"_qs, u"数据下载完成"_qs}
                             << true;
    // Without a session the run stops at 7, with no 6 after it, so the opening step must not be
    // armed.
    QTest::newRow("no session") << QList<int>{1, 7}
                                << QStringList{u"连接远程服务器..."_qs, u"连接服务器失败"_qs} << false;
    // Codes below, just above and far from the known range 1 to 9 share one caption.
    QTest::newRow("unknown codes") << QList<int>{0, 10, -1}
                                   << QStringList{u"下载被中止"_qs, u"下载被中止"_qs, u"下载被中止"_qs} << false;
}

void TestUpdateFrm::statusCaptions()
{
    QFETCH(QList<int>, statuses);
    QFETCH(QStringList, captions);
    QFETCH(bool, opensUpdater);

    Harness h(m_folder->path(), keyPath());
    QStringList seen;
    for (int s : statuses) {
        h.frm.Cdf_entDLFileStatus(s);
        seen.append(h.frm.windowTitle());
    }
    QCOMPARE(seen, captions);
    QCOMPARE(h.timer("OpenUptate")->isActive(), opensUpdater);
    // Nothing was downloaded here, so the armed opening step is cancelled before it can fire.
    h.timer("OpenUptate")->stop();
}

void TestUpdateFrm::progressTexts_data()
{
    QTest::addColumn<int>("downloaded");
    QTest::addColumn<int>("filesize");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("bar");

    QTest::newRow("45.3") << 453 << 1000 << u"更新进度：45.3 %"_qs << 45;
    QTest::newRow("nothing yet") << 0 << 1000 << u"更新进度：0.0 %"_qs << 0;
    QTest::newRow("a third") << 1 << 3 << u"更新进度：33.3 %"_qs << 33;
    // The bar rounds and does not cut off: 66.67 gives 67.
    QTest::newRow("two thirds") << 2 << 3 << u"更新进度：66.7 %"_qs << 67;
    // 9 / 16 is 56.25 %. The text rounds the half up to 56.3, and the bar rounds the same value to
    // 56.
    QTest::newRow("half a tenth rounds up") << 9 << 16 << u"更新进度：56.3 %"_qs << 56;
    // 12.5 lies midway between two whole numbers. The bar goes to the even one, 12, where rounding
    // up would give 13.
    QTest::newRow("bar takes halves to even") << 1 << 8 << u"更新进度：12.5 %"_qs << 12;
    QTest::newRow("complete") << 1000 << 1000 << u"更新进度：100.0 %"_qs << 100;
    // The text shows the true ratio, 150.0, but the bar stops at its maximum of 100.
    QTest::newRow("more than announced") << 1500 << 1000 << u"更新进度：150.0 %"_qs << 100;
    // With size 0 there is nothing to divide by, so the number is left out of the text and the bar
    // stays at 0.
    QTest::newRow("no size announced") << 700 << 0 << u"更新进度： %"_qs << 0;
}

void TestUpdateFrm::progressTexts()
{
    QFETCH(int, downloaded);
    QFETCH(int, filesize);
    QFETCH(QString, label);
    QFETCH(int, bar);

    Harness h(m_folder->path(), keyPath());
    h.frm.Cdf_entDLFileStatus(4);
    // A recorded run up to this point: a quarter first, then the event under test.
    if (filesize > 0)
        h.frm.Cdf_entDLFileDowning(QStringLiteral("http://x/update.exe"), filesize / 4, filesize, 1025);
    // For a size of 1000 the event before reported 250, so label and bar must have moved on from
    // 25 %. For a size of 3 the integer division 3 / 4 made it 0.
    h.frm.Cdf_entDLFileDowning(QStringLiteral("http://x/update.exe"), downloaded, filesize, 1025);
    QCOMPARE(h.label()->text(), label);
    QCOMPARE(h.bar()->value(), bar);
    // Kept centred in the window.
    QCOMPARE(h.label()->x(), (h.frm.width() - h.label()->width()) / 2);
    QCOMPARE(h.label()->y(), 16);
}

void TestUpdateFrm::updateStartsSignedUpdater_data()
{
    QTest::addColumn<bool>("carryOn");
    QTest::newRow("from the menu") << false;
    // At start a failure would let the program go on; a good updater still takes over.
    QTest::newRow("at start") << true;
}

void TestUpdateFrm::updateStartsSignedUpdater()
{
    QFETCH(bool, carryOn);
    Harness h(m_folder->path(), keyPath());
    h.frm.setCarryOnAfterFailure(carryOn);
    int failures = 0;
    QObject::connect(&h.frm, &UpdateFrm::failed, &h.frm, [&failures] { ++failures; });
    h.frm.show();
    // From here the event loop does the work: 500 ms until the download begins, then the transfer,
    // then 1200 ms before the updater is opened. The wait below has to cover all of it.
    h.frm.StartDown(m_server.url(QStringLiteral("/update.exe")));
    QTRY_COMPARE_WITH_TIMEOUT(h.ended, 1, 15000);

    // The whole list is compared, so an extra, missing or repeated title fails the test.
    QCOMPARE(h.titles, QStringList({u"连接远程服务器..."_qs, u"发送下载更新请求..."_qs, u"获取远程文件信息..."_qs,
                                    u"正在下载更新数据..."_qs, u"连接服务器"_qs, u"数据下载完成"_qs}));
    QCOMPARE(h.label()->text(), u"更新进度：100.0 %"_qs);
    QCOMPARE(h.bar()->value(), 100);
    QVERIFY(m_messages.isEmpty());
    QCOMPARE(readFile(h.frm.updaterPath()), kUpdater);
    // A download over HTTP carries no file mode, so the right to execute must have been set
    // locally.
    QVERIFY(QFileInfo(h.frm.updaterPath()).isExecutable());

    // The updater ran, started directly with the program folder as its folder.
    const QString marker = m_folder->filePath(QStringLiteral("started.txt"));
    // Waits for content and not just for the file, because the shell creates started.txt before
    // pwd writes into it. A new QFileInfo each time avoids a cached size.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(marker).size() > 0, 10000);
    // Canonical paths are compared because the temporary folder may be reached through a symbolic
    // link.
    QCOMPARE(QDir(QString::fromLocal8Bit(readFile(marker).trimmed())).canonicalPath(),
             QDir(m_folder->path()).canonicalPath());
    QCOMPARE(failures, 0);
}

void TestUpdateFrm::refusedUpdaters_data()
{
    QTest::addColumn<QString>("path");     // on the test server; empty = unreachable address
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<bool>("staleFiles");  // a good updater and signature left by an earlier run
    QTest::addColumn<QString>("reason");

    QTest::newRow("signature does not match") << "/forged.exe" << true << false << u"签名不正确"_qs;
    QTest::newRow("signature missing on the server") << "/unsigned.exe" << true << false << u"签名文件格式错误"_qs;
    QTest::newRow("no key configured") << "/update.exe" << false << false << u"未配置升级签名公钥"_qs;
    QTest::newRow("address unreachable") << QString() << true << false << u"升级程序文件缺失"_qs;
    // The leftover updater carries a valid signature, yet the expected reason is a missing file: a
    // failed download must never end in starting an older one.
    QTest::newRow("earlier updater left behind") << QString() << true << true << u"升级程序文件缺失"_qs;
}

void TestUpdateFrm::refusedUpdaters()
{
    QFETCH(QString, path);
    QFETCH(bool, withKey);
    QFETCH(bool, staleFiles);
    QFETCH(QString, reason);

    QString url;
    if (path.isEmpty()) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        // The port was free a moment ago, and the probe closes with this block, so the connection
        // finds no listener.
        url = QStringLiteral("http://127.0.0.1:%1/update.exe").arg(probe.serverPort());
    } else {
        url = m_server.url(path);
    }

    Harness h(m_folder->path(), withKey ? keyPath() : QString());
    if (staleFiles) {
        QVERIFY(writeFile(h.frm.updaterPath(), kUpdater));
        QVERIFY(writeFile(h.frm.signaturePath(), m_key.sign(kUpdater)));
        // Makes the leftover runnable, so a missing execute permission cannot be what keeps it
        // from starting.
        QFile::setPermissions(h.frm.updaterPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    h.frm.show();
    h.frm.StartDown(url);
    // Without setCarryOnAfterFailure() a refused updater still ends the program, after the message
    // has been shown.
    QTRY_COMPARE_WITH_TIMEOUT(h.ended, 1, 15000);

    // This title appears although the update fails, because the signature is checked only after
    // the download step has finished.
    QVERIFY(h.titles.contains(u"数据下载完成"_qs));
    if (path.isEmpty())
        QVERIFY(h.titles.contains(u"发送请求失败"_qs));
    QCOMPARE(h.frm.windowTitle(), u"升级程序校验失败"_qs);
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.at(0).title, u"错误"_qs);
    QCOMPARE(m_messages.at(0).style, int(tarnview::MsgCritical));
    QVERIFY2(m_messages.at(0).text.contains(reason), qPrintable(m_messages.at(0).text));

    // Give a wrongly started updater time to show itself.
    QTest::qWait(300);
    // The script writes this file as soon as it runs, so its absence shows that the refused
    // updater was not started.
    QVERIFY(!QFileInfo::exists(m_folder->filePath(QStringLiteral("started.txt"))));
}

void TestUpdateFrm::failedUpdateCarriesOn_data()
{
    QTest::addColumn<QString>("path"); // on the test server; empty = unreachable address; "-" = no connection
    QTest::addColumn<QString>("reason");
    QTest::newRow("signature does not match") << "/forged.exe" << u"签名不正确"_qs;
    QTest::newRow("address unreachable") << QString() << u"升级程序文件缺失"_qs;
    QTest::newRow("no connection at all") << "-" << u"无法连接服务器"_qs;
}

void TestUpdateFrm::failedUpdateCarriesOn()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);

    Harness h(m_folder->path(), keyPath());
    // Turns the outcome of a failure round: the window emits failed and hides, and the end
    // callback is not called.
    h.frm.setCarryOnAfterFailure(true);
    int failures = 0;
    QObject::connect(&h.frm, &UpdateFrm::failed, &h.frm, [&failures] { ++failures; });
    h.frm.show();
    if (path == u"-") {
        // The downloader cannot even make its session: replayed, as a
        // machine without one cannot be arranged here.
        h.frm.Cdf_entDLFileStatus(1);
        // Status 7 alone has to lead to the message and the failed signal, as no status 6 follows
        // it.
        h.frm.Cdf_entDLFileStatus(7);
    } else if (path.isEmpty()) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        h.frm.StartDown(QStringLiteral("http://127.0.0.1:%1/update.exe").arg(probe.serverPort()));
    } else {
        h.frm.StartDown(m_server.url(path));
    }
    QTRY_COMPARE_WITH_TIMEOUT(failures, 1, 15000);

    // Told once why, then out of the way, and the program goes on.
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.at(0).title, u"错误"_qs);
    QVERIFY2(m_messages.at(0).text.contains(reason), qPrintable(m_messages.at(0).text));
    QVERIFY(!h.frm.isVisible());
    QTest::qWait(300); // nothing more happens: no end, no second message
    QCOMPARE(h.ended, 0);
    QCOMPARE(failures, 1);
    QCOMPARE(m_messages.size(), 1);
    QVERIFY(!QFileInfo::exists(m_folder->filePath(QStringLiteral("started.txt"))));
}

void TestUpdateFrm::closingDuringDownloadEndsProgram()
{
    Harness h(m_folder->path(), keyPath());
    // The close box is served while the download runs: close as soon as the
    // first chunk shows on the bar.
    bool closed = false;
    // The slot runs inside the window's own progress update, so close() is called in the middle of
    // the download. The flag keeps a further change of the bar from closing the window twice.
    QObject::connect(h.bar(), &QProgressBar::valueChanged, &h.frm, [&h, &closed](int value) {
        // The first piece is enough: 512 of 20480 bytes is 2.5 %, which the bar shows as 2.
        if (value > 0 && !closed) {
            closed = true;
            h.frm.close();
        }
    });
    h.frm.show();
    h.frm.StartDown(m_server.url(QStringLiteral("/slow.exe")));
    QTRY_COMPARE_WITH_TIMEOUT(h.ended, 1, 15000);
    QVERIFY(!h.frm.isVisible());
    QVERIFY(!h.timer("OpenUptate")->isActive());

    // The download stopped after the chunk on screen; nothing more happens:
    // no signature fetch, no updater start, no message.
    QTest::qWait(1500);
    // The wait above is longer than the 1200 ms of the opening timer, so a start that was still
    // pending would have shown by now.
    QCOMPARE(h.ended, 1);
    QVERIFY(m_messages.isEmpty());
    // Exactly one piece reached the disk, which shows that the transfer itself stopped and not
    // only the display.
    QCOMPARE(QFileInfo(h.frm.updaterPath()).size(), 512);
    QVERIFY(!QFileInfo::exists(h.frm.signaturePath()));
    QVERIFY(!QFileInfo::exists(m_folder->filePath(QStringLiteral("started.txt"))));
}

// Widgets need a full QApplication, so the variant without a GUI will not do here.
QTEST_MAIN(TestUpdateFrm)
#include "tst_updatefrm.moc"
