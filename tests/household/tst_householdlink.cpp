// SPDX-License-Identifier: GPL-3.0-or-later
// What the program keeps and computes for a household service: the announcements it reads, the
// key fingerprint it pins (the same as the service logs and OpenSSL's own tools give), the pairing
// proof (the same as the service checks), and the link file it keeps for the user alone.
#include "household/devicebook.h"
#include "household/lanidentity.h"
#include "net/household.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tarnview;

// Checks the client's household functions against fixed expected values and, for the key
// fingerprint and the pairing proof, against the service's own code in tnsvc. The announcement
// test is driven by rows of text, while the others work on a fresh identity, a link file or the
// active household. Two tests change state shared by the whole process: one points XDG_CONFIG_HOME
// at a temporary folder, the other sets the active household and clears it at its end. Qt Test
// runs the slots in the order they are declared.
class TestHouseholdLink : public QObject {
    Q_OBJECT
private slots:
    void announcements_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QStringList>("hosts");
        QTest::addColumn<QStringList>("names");
        const QByteArray fp(64, 'a');
        // The "+" line only reports that a service was seen and has no address, so two lines give
        // one entry. The host joins the eighth and ninth fields, and each \032, a decimal escape
        // for character 32, becomes a space in the name.
        QTest::newRow("one, resolved") << ("+;eth0;IPv4;Tarnview\\032on\\032nas;_tarnview._tcp;local\n"
                                            "=;eth0;IPv4;Tarnview\\032on\\032nas;_tarnview._tcp;local;nas.local;192.168.1.5;47614;\"path=/Nubix_V2\" \"fp=" + fp + "\"\n")
                                       << QStringList{QStringLiteral("192.168.1.5:47614")}
                                       << QStringList{QStringLiteral("Tarnview on nas")};
        // The brackets keep the colons of the address apart from the one before the port.
        QTest::newRow("IPv6 in brackets") << ("=;eth0;IPv6;t;_tarnview._tcp;local;nas.local;fe80::1;47614;\"fp=" + fp + "\"\n")
                                          << QStringList{QStringLiteral("[fe80::1]:47614")} << QStringList{QStringLiteral("t")};
        QTest::newRow("same service on two interfaces")
            << QByteArray("=;eth0;IPv4;a;_tarnview._tcp;local;h;10.0.0.2;1;\"\"\n=;wlan0;IPv4;a;_tarnview._tcp;local;h;10.0.0.2;1;\"\"\n")
            << QStringList{QStringLiteral("10.0.0.2:1")} << QStringList{QStringLiteral("a")};
        // The printer line is complete, so only its service type can rule it out; "=;eth0" starts
        // like a resolved line but ends after two fields.
        QTest::newRow("other services and short lines")
            << QByteArray("=;eth0;IPv4;p;_ipp._tcp;local;h;10.0.0.3;631;\"\"\n=;eth0\ngarbage\n") << QStringList()
            << QStringList();
    }
    void announcements()
    {
        QFETCH(QByteArray, output);
        QFETCH(QStringList, hosts);
        QFETCH(QStringList, names);
        const QList<FoundHousehold> found = ParseAnnouncements(output);
        QStringList gotHosts, gotNames;
        for (const FoundHousehold &h : found) {
            gotHosts << h.host;
            gotNames << h.name;
        }
        QCOMPARE(gotHosts, hosts);
        QCOMPARE(gotNames, names);
    }

    // The fingerprint the program pins is the one the service logs and announces, and the one
    // OpenSSL's tools give for the certificate's public key.
    void fingerprintAgreesWithServiceAndOpenSsl()
    {
        // The folder must outlive both openssl runs below, which read the certificate file the
        // service code writes there.
        QTemporaryDir dir;
        const auto identity = tnsvc::LoadOrCreateLanIdentity(dir.path().toStdString());
        QVERIFY(identity);
        const QByteArray pem = QByteArray::fromStdString(identity->certificatePem);
        const QByteArray pinned = PublicKeyFingerprint(pem);
        QCOMPARE(pinned, QByteArray::fromStdString(identity->fingerprint));
        QProcess pubkey;
        // A shell is needed for the pipe: the first command prints the public key as PEM, the
        // second turns it into DER, and the hash is taken over those bytes.
        pubkey.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                             QStringLiteral("openssl x509 -in '%1/lan-certificate.pem' -noout -pubkey | "
                                                            "openssl pkey -pubin -outform der").arg(dir.path())});
        QVERIFY(pubkey.waitForFinished(30000));
        // The pinned value is text, the SHA-256 digest in lower-case hex, so it compares as 64
        // characters and not as 32 raw bytes.
        QCOMPARE(QCryptographicHash::hash(pubkey.readAllStandardOutput(), QCryptographicHash::Sha256).toHex(), pinned);
        // The browser hands the certificate as DER.
        QProcess der;
        der.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-in"),
                                              dir.filePath(QStringLiteral("lan-certificate.pem")), QStringLiteral("-outform"),
                                              QStringLiteral("der")});
        QVERIFY(der.waitForFinished(30000));
        // The same function takes PEM and DER, and both forms of one certificate must give one
        // fingerprint.
        QCOMPARE(PublicKeyFingerprint(der.readAllStandardOutput()), pinned);
        // Input that cannot be parsed gives an empty result, never a hash of the bytes themselves.
        QVERIFY(PublicKeyFingerprint("not a certificate").isEmpty());
    }

    void proofIsWhatTheServiceChecks()
    {
        const QByteArray fp(64, 'c');
        QCOMPARE(PairingProof(QStringLiteral("123456"), fp),
                 QByteArray::fromStdString(tnsvc::DeviceBook::PairingProof("123456", fp.toStdString())));
        // One changed digit must change the proof, which a proof made from the fingerprint alone
        // would not do.
        QVERIFY(PairingProof(QStringLiteral("123456"), fp) != PairingProof(QStringLiteral("123457"), fp));
    }

    void linkFileIsTheUsersAlone()
    {
        QTemporaryDir config;
        // This has to come before the first save, so that the link file lands in the temporary
        // folder and the user's real one stays untouched.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        const HouseholdLink link{QStringLiteral("192.168.1.5:47614"), QByteArray(64, 'b'), "0123456789ab:a2V5"};
        QVERIFY(SaveHouseholdLink(link));
        QFile file(HouseholdFilePath());
        QVERIFY(file.exists());
        // On Unix Qt also reports what the current user may do, in the User flags. Those are
        // masked out, and the rest must be exactly read and write for the owner, so a single group
        // or other bit fails.
        QCOMPARE(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const std::optional<HouseholdLink> read = LoadHouseholdLink();
        QVERIFY(read);
        QVERIFY(*read == link);
        // A damaged file is no link (the program then uses its bundled service).
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Household]\nHost=192.168.1.5:47614\nFingerprint=xyz\nDevice=a:b\n");
        // Closing flushes the buffered text, so that the load below sees the damaged content.
        file.close();
        QVERIFY(!LoadHouseholdLink());
    }

    void schemeFollowsTheActiveHousehold()
    {
        SetActiveHousehold(HouseholdLink{QStringLiteral("192.168.1.5:47614"), QByteArray(64, 'b'), "a:b"});
        // The host with its port decides the scheme: the active household gets https, another host
        // such as the loopback one gets http.
        QCOMPARE(ServiceScheme(QStringLiteral("192.168.1.5:47614")), QStringLiteral("https://"));
        QCOMPARE(ServiceScheme(QStringLiteral("127.0.0.1:47613")), QStringLiteral("http://"));
        QVERIFY(IsHouseholdUrl(QStringLiteral("https://192.168.1.5:47614/Nubix_V2/update.txt")));
        // The address is right here and only the scheme is wrong; in the next check the scheme is
        // right and the address is off by one.
        QVERIFY(!IsHouseholdUrl(QStringLiteral("http://192.168.1.5:47614/Nubix_V2")));
        QVERIFY(!IsHouseholdUrl(QStringLiteral("https://192.168.1.6:47614/Nubix_V2")));
        // With no active household the same address falls back to http, and nothing is left set
        // for code that runs later.
        SetActiveHousehold(std::nullopt);
        QCOMPARE(ServiceScheme(QStringLiteral("192.168.1.5:47614")), QStringLiteral("http://"));
    }
};

QTEST_GUILESS_MAIN(TestHouseholdLink)
#include "tst_householdlink.moc"
