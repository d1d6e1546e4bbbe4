// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/signature.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

using tarnview::VerifyUpdaterSignature;

namespace {

// Checks VerifyUpdaterSignature() with keys made by OpenSSL at run time. initTestCase() creates
// two Ed25519 keys and a P-256 key and writes their PEM files to a temporary folder; verify_data()
// signs the updater with sign() and damages copies, and verify() writes the files of a row and
// compares the verdict. signingScript() runs the release script and feeds its output to the same
// function. makeKey() passes `param` on only when it is given, because an EC key needs a curve
// name while Ed25519 takes no further argument.
EVP_PKEY *makeKey(const char *type, const char *param = nullptr)
{
    return param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param) : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
}

// Returns the key as PEM text, a private key without encryption, since no cipher is passed.
QByteArray pem(EVP_PKEY *key, bool privateKey)
{
    BIO *bio = BIO_new(BIO_s_mem());
    if (privateKey)
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PUBKEY(bio, key);
    char *data = nullptr;
    // `data` points into memory owned by the BIO, so it is copied into `out` before BIO_free().
    const long len = BIO_get_mem_data(bio, &data);
    QByteArray out(data, len);
    BIO_free(bio);
    return out;
}

QByteArray sign(EVP_PKEY *key, const QByteArray &message)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // 64 bytes is the fixed size of an Ed25519 signature. `len` goes in as the room available and
    // comes back as the length written.
    QByteArray sig(64, '\0');
    size_t len = size_t(sig.size());
    // The digest stays null because Ed25519 does its own hashing. For the same reason the message
    // is signed in a single call and not fed in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &len,
                   reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()));
    EVP_MD_CTX_free(ctx);
    sig.resize(qsizetype(len));
    return sig;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // True only if every byte was accepted. Truncating matters because verify() writes contents of
    // different lengths to one file.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

} // namespace

class TestSignature : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void verify_data();
    void verify();
    void signingScript();

private:
    QTemporaryDir m_dir;
    // The keys are plain OpenSSL pointers owned by this class: made in initTestCase(), freed in
    // cleanupTestCase(). m_signer is the one whose signatures should be accepted.
    EVP_PKEY *m_signer = nullptr;
    EVP_PKEY *m_other = nullptr;
    EVP_PKEY *m_ec = nullptr;
    QByteArray m_updater;
};

void TestSignature::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_signer = makeKey("ED25519");
    m_other = makeKey("ED25519");
    m_ec = makeKey("EC", "P-256");
    QVERIFY(m_signer && m_other && m_ec);

    // 24 bytes of script and 100000 of filler, so the change at byte 5000 and the cut at 60000 in
    // verify_data() both fall into the filler.
    m_updater = QByteArray("#!/bin/sh\necho updating\n") + QByteArray(100000, 'u');
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("signer.pem")), pem(m_signer, false)));
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("other.pem")), pem(m_other, false)));
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("ec.pem")), pem(m_ec, false)));
    // Belongs to the same key pair as signer.pem, so its refusal can only come from the kind of
    // key in the file.
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("private.pem")), pem(m_signer, true)));
    // Has the right first line but no valid content and no end line.
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("garbage.pem")), "-----BEGIN PUBLIC KEY-----\nnot base64\n"));
}

void TestSignature::cleanupTestCase()
{
    // EVP_PKEY_free() ignores null, so a key that could not be made does no harm here.
    EVP_PKEY_free(m_signer);
    EVP_PKEY_free(m_other);
    EVP_PKEY_free(m_ec);
}

void TestSignature::verify_data()
{
    QTest::addColumn<QString>("key");         // file name in the test folder, empty = none configured
    QTest::addColumn<QByteArray>("content");  // the updater as it arrived
    QTest::addColumn<QByteArray>("sig");      // null = no signature file
    QTest::addColumn<bool>("accepted");

    const QByteArray good = sign(m_signer, m_updater);
    QVERIFY(good.size() == 64);
    QByteArray tampered = m_updater;
    // Flips the lowest bit, turning a 'u' into a 't'; the length stays the same.
    tampered[5000] = char(tampered[5000] ^ 0x01);
    QByteArray flipped = good;
    flipped[10] = char(flipped[10] ^ 0x80);
    const QString key = QStringLiteral("signer.pem");

    QTest::newRow("good") << key << m_updater << good << true;
    // An empty file with a valid signature is accepted: emptiness alone is no reason to refuse.
    QTest::newRow("empty updater, signed") << key << QByteArray("") << sign(m_signer, QByteArray("")) << true;
    QTest::newRow("updater changed by one byte") << key << tampered << good << false;
    QTest::newRow("updater cut short") << key << m_updater.left(60000) << good << false;
    QTest::newRow("signature changed by one bit") << key << m_updater << flipped << false;
    QTest::newRow("signature missing") << key << m_updater << QByteArray() << false;
    QTest::newRow("signature too short") << key << m_updater << good.left(63) << false;
    // The first 64 bytes are the valid signature, so a check that read only those would accept
    // this row by mistake.
    QTest::newRow("signature too long") << key << m_updater << (good + 'x') << false;
    QTest::newRow("signature is an error page") << key << m_updater << QByteArray("<html>404</html>") << false;
    // A well-formed signature of the right content; only the key differs.
    QTest::newRow("signed by another key") << key << m_updater << sign(m_other, m_updater) << false;
    QTest::newRow("no key configured") << QString() << m_updater << good << false;
    QTest::newRow("key file missing") << QStringLiteral("absent.pem") << m_updater << good << false;
    QTest::newRow("key file not PEM") << QStringLiteral("garbage.pem") << m_updater << good << false;
    QTest::newRow("private key instead of public") << QStringLiteral("private.pem") << m_updater << good << false;
    // A valid public key in proper PEM form, but for P-256 rather than Ed25519.
    QTest::newRow("key of another type") << QStringLiteral("ec.pem") << m_updater << good << false;
}

void TestSignature::verify()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, sig);
    QFETCH(bool, accepted);

    const QString file = m_dir.filePath(QStringLiteral("update.exe"));
    const QString sigFile = file + QStringLiteral(".sig");
    QVERIFY(writeFile(file, content));
    // All rows share the same two names. Without this the row with a missing signature would find
    // the file of the row before.
    QFile::remove(sigFile);
    // Tests for null, not for empty, so that null alone stands for a missing file.
    if (!sig.isNull())
        QVERIFY(writeFile(sigFile, sig));

    // An empty name is passed on as an empty path, not as a path inside the folder, to stand for
    // no key being configured.
    const QString keyPath = key.isEmpty() ? QString() : m_dir.filePath(key);
    const tarnview::Result<void> verified = VerifyUpdaterSignature(file, sigFile, keyPath);
    QCOMPARE(verified.ok(), accepted);
    // The reason must be empty on success and filled in on every refusal.
    QCOMPARE(verified.reason().isEmpty(), accepted);
}

// The release tool makes keys and signatures that the program accepts.
void TestSignature::signingScript()
{
    const QString script = QStringLiteral(TARNVIEW_SOURCE_DIR "/scripts/sign-updater.sh");
    // The spaces in this name and in the file name below make sure that the script quotes its
    // arguments.
    const QString keyDir = m_dir.filePath(QStringLiteral("release keys"));
    const QString file = m_dir.filePath(QStringLiteral("script update.exe"));
    QVERIFY(writeFile(file, m_updater));

    // Returns the script's exit code, or -1 if it did not start, crashed or took longer than 30
    // seconds. The arguments go to bash as a list, so the spaces survive.
    auto run = [&script](const QStringList &args) {
        QProcess p;
        p.start(QStringLiteral("bash"), QStringList{script} + args);
        if (!p.waitForFinished(30000))
            return -1;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    QCOMPARE(run({QStringLiteral("keygen"), keyDir}), 0);
    const QString privateKey = keyDir + QStringLiteral("/updater-private.pem");
    const QString publicKey = keyDir + QStringLiteral("/updater-public.pem");
    // Neither the group nor others may read the private key.
    QCOMPARE(QFile::permissions(privateKey) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    // A second keygen must not destroy the existing key.
    const QByteArray before = [&] { QFile f(privateKey); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    // Refusing has to show in the exit code, and the comparison below checks that the file is
    // still the same.
    QVERIFY(run({QStringLiteral("keygen"), keyDir}) != 0);
    QFile again(privateKey);
    QVERIFY(again.open(QIODevice::ReadOnly));
    QCOMPARE(again.readAll(), before);

    QCOMPARE(run({QStringLiteral("sign"), privateKey, file}), 0);
    // The signature file holds the 64 raw bytes, with no text encoding or line end.
    QCOMPARE(QFile(file + QStringLiteral(".sig")).size(), 64);
    const tarnview::Result<void> verified = VerifyUpdaterSignature(file, file + QStringLiteral(".sig"), publicKey);
    QVERIFY2(verified.ok(), qPrintable(verified.reason()));

    // Signing with a key that is not Ed25519 fails instead of leaving a bad .sig.
    const QString ecPrivate = m_dir.filePath(QStringLiteral("ec-private.pem"));
    // A readable private key of the wrong type, so the script has to fail over the type and not
    // over a broken file.
    QVERIFY(writeFile(ecPrivate, pem(m_ec, true)));
    const QString other = m_dir.filePath(QStringLiteral("other-file"));
    QVERIFY(writeFile(other, "data"));
    QVERIFY(run({QStringLiteral("sign"), ecPrivate, other}) != 0);
    QVERIFY(!QFile::exists(other + QStringLiteral(".sig")));
}

QTEST_GUILESS_MAIN(TestSignature)
#include "tst_signature.moc"
