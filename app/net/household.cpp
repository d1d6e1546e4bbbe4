// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/household.h"

#include "curlperform.h"
#include "net/curlloader.h"
#include "net/httpget.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QMutex>
#include <QProcess>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

using namespace Qt::StringLiterals;

namespace tarnview {
namespace {

// Finds a household service on the LAN, pairs with it, stores the result and tells the HTTP code
// which requests belong to it. Pairing reads the service's certificate, hashes its public key,
// makes that link active for one pinned request, then restores the previous link and saves the new
// one. Loading and pairing only return a link; a caller must pass it to SetActiveHousehold before
// ServiceScheme and IsHouseholdUrl act on it. The active link is process-wide state behind a mutex
// and is handed out as a copy, so callers hold no lock while using it.
QMutex activeMutex;
std::optional<HouseholdLink> active;

// Accepts lower case only, because fingerprints are compared byte for byte with toHex() output,
// which is lower case. 64 digits are the 32 bytes of a SHA-256 digest.
bool IsHexFingerprint(const QByteArray &text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

QString HostOf(const QUrl &url)
{
    return url.host() + u':' + QString::number(url.port(443));
}

// The certificate the server at `host` presents, as PEM; libcurl checks nothing of it here,
// since pairing is what decides whether it is to be trusted.
Result<QByteArray> PresentedCertificate(const QString &host)
{
    const CurlApi *curl = LoadedCurl();
    if (!curl)
        return Failure{u"the HTTP client could not be initialised"_s};
    std::unique_ptr<CURL, void (*)(CURL *)> easy(curl->easy_init(), curl->easy_cleanup);
    if (!easy)
        return Failure{u"the HTTP client could not be initialised"_s};
    const QByteArray url = (u"https://"_s + host + u"/Nubix_V2/update.txt"_s).toUtf8();
    CURL *h = easy.get();
    curl->easy_setopt(h, CURLOPT_URL, url.constData());
    // The handshake alone delivers the certificate, so no body is requested, and the HTTP status
    // is not looked at.
    curl->easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl->easy_setopt(h, CURLOPT_CERTINFO, 1L);
    curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
    curl->easy_setopt(h, CURLOPT_TIMEOUT, 15L);
    curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The callback never asks to stop, so the two timeouts above are what bound this call.
    const CURLcode code = PerformUntil(*curl, h, [] { return false; });
    if (code != CURLE_OK)
        return Failure{QString::fromUtf8(curl->easy_strerror(code))};
    curl_certinfo *info = nullptr;
    if (curl->easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1)
        return Failure{u"the service presented no certificate"_s};
    // Entry 0 is the server's own certificate; later entries would be its issuers. The text is
    // copied out of curl's list, which is freed together with the handle on return.
    for (curl_slist *field = info->certinfo[0]; field; field = field->next) {
        const QByteArray line(field->data);
        if (line.startsWith("Cert:"))
            return line.mid(5);
    }
    return Failure{u"the service presented no certificate"_s};
}

} // namespace

QList<FoundHousehold> ParseAnnouncements(const QByteArray &browseOutput)
{
    QList<FoundHousehold> found;
    for (const QByteArray &line : browseOutput.split('\n')) {
        // =;interface;protocol;name;type;domain;hostname;address;port;txt
        const QList<QByteArray> fields = line.split(';');
        // Only "=" lines carry a resolved address and port. The check for ten fields also protects
        // the fixed indexes used below.
        if (fields.size() < 10 || fields[0] != "=" || fields[4] != "_tarnview._tcp")
            continue;
        const QString address = QString::fromUtf8(fields[7]);
        // An IPv6 address gets brackets so that its colons stay apart from the port's: "fe80::1"
        // and "8443" become "[fe80::1]:8443".
        FoundHousehold h{QString::fromUtf8(fields[3]).replace("\\032"_L1, " "_L1),
                         (address.contains(u':') ? u'[' + address + u']' : address) + u':' + QString::fromUtf8(fields[8]), {}};
        // The TXT data may itself contain semicolons, so everything from the tenth field on is
        // joined again. The offset of 4 below skips the opening quote and "fp=".
        const QByteArray txt = fields.mid(9).join(';');
        const qsizetype fp = txt.indexOf("\"fp=");
        if (fp >= 0)
            h.fingerprint = txt.mid(fp + 4, 64);
        // One service can be listed several times, for instance once per interface. The first
        // entry for an address:port wins, with its name and fingerprint.
        if (!std::any_of(found.cbegin(), found.cend(), [&](const FoundHousehold &o) { return o.host == h.host; }))
            found.append(h);
    }
    return found;
}

QList<FoundHousehold> FindHouseholds()
{
    QProcess browse;
    browse.start(u"avahi-browse"_s, {u"--resolve"_s, u"--parsable"_s, u"--terminate"_s, u"_tarnview._tcp"_s});
    if (!browse.waitForStarted(2000))
        return {};
    // Blocks the calling thread, for up to about ten seconds with the start included. After a
    // timeout, the lines received so far are still parsed.
    if (!browse.waitForFinished(8000))
        browse.kill();
    return ParseAnnouncements(browse.readAllStandardOutput());
}

QString HouseholdFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u"/tarnview-household.ini"_s;
}

std::optional<HouseholdLink> LoadHouseholdLink()
{
    if (!QFile::exists(HouseholdFilePath()))
        return std::nullopt;
    QSettings file(HouseholdFilePath(), QSettings::IniFormat);
    HouseholdLink link{file.value("Household/Host"_L1).toString(), file.value("Household/Fingerprint"_L1).toByteArray(),
                       file.value("Household/Device"_L1).toByteArray()};
    // A damaged or incomplete file counts as not paired. The colon is what separates id and key in
    // the device value.
    if (link.host.isEmpty() || !IsHexFingerprint(link.fingerprint) || !link.device.contains(':'))
        return std::nullopt;
    return link;
}

Result<void> SaveHouseholdLink(const HouseholdLink &link)
{
    const QString path = HouseholdFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The device key is a password: the file is the user's alone from its first byte on.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return Failure{out.errorString()};
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray text = "[Household]\nHost=" + link.host.toUtf8() + "\nFingerprint=" + link.fingerprint
                            + "\nDevice=" + link.device + "\n";
    // The text goes to a temporary file that commit() moves into place, so a failed write leaves
    // an earlier pairing intact.
    if (out.write(text) != text.size() || !out.commit())
        return Failure{out.errorString()};
    return {};
}

void SetActiveHousehold(const std::optional<HouseholdLink> &link)
{
    QMutexLocker lock(&activeMutex);
    active = link;
}

std::optional<HouseholdLink> ActiveHousehold()
{
    QMutexLocker lock(&activeMutex);
    return active;
}

QString ServiceScheme(const QString &host)
{
    const std::optional<HouseholdLink> link = ActiveHousehold();
    return link && link->host == host ? u"https://"_s : u"http://"_s;
}

bool IsHouseholdUrl(const QString &url)
{
    const QUrl parsed(url);
    const std::optional<HouseholdLink> link = ActiveHousehold();
    return link && parsed.scheme() == "https"_L1 && HostOf(parsed) == link->host;
}

QByteArray PinnedKeyOption(const QByteArray &fingerprint)
{
    // The hex is turned back into raw bytes before encoding: 64 digits become 32 bytes, then 44
    // base64 characters after the prefix.
    return "sha256//" + QByteArray::fromHex(fingerprint).toBase64();
}

QByteArray PublicKeyFingerprint(const QByteArray &certificate)
{
    X509 *cert = nullptr;
    if (certificate.contains("-----BEGIN")) {
        // The BIO reads the array's memory in place, so the certificate must outlive it; the
        // parsed X509 does not depend on it.
        BIO *in = BIO_new_mem_buf(certificate.constData(), int(certificate.size()));
        cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(in);
    } else {
        const auto *bytes = reinterpret_cast<const unsigned char *>(certificate.constData());
        cert = d2i_X509(nullptr, &bytes, long(certificate.size()));
    }
    if (!cert)
        return {};
    unsigned char *der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the output, hence the OPENSSL_free below.
    // The key is borrowed from the certificate, which may therefore be freed only after this call.
    // Hashing the key rather than the whole certificate keeps the fingerprint unchanged when a
    // certificate is renewed with the same key.
    const int size = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    X509_free(cert);
    if (size <= 0)
        return {};
    const QByteArray digest =
        QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char *>(der), size), QCryptographicHash::Sha256);
    OPENSSL_free(der);
    return digest.toHex();
}

QByteArray PairingProof(const QString &code, const QByteArray &fingerprint)
{
    // The code is the HMAC key and the fingerprint part of the message, so a proof made for one
    // public key does not fit another. Being hex, it can go into a form body without escaping.
    return QMessageAuthenticationCode::hash("tarnview-pair:" + fingerprint, code.toUtf8(), QCryptographicHash::Sha256)
        .toHex();
}

Result<HouseholdLink> PairWithHousehold(const QString &host, const QString &code, const QString &deviceName)
{
    const Result<QByteArray> certificate = PresentedCertificate(host);
    if (!certificate)
        return Failure{u"无法连接家庭服务 %1：%2"_s.arg(host, certificate.reason())};
    HouseholdLink link{host, PublicKeyFingerprint(*certificate), {}};
    if (link.fingerprint.isEmpty())
        return Failure{u"家庭服务 %1 的证书无法读取。"_s.arg(host)};
    // From here every request to it pins the key just seen, so the proof and the key handed
    // back travel only to the machine the proof is bound to.
    const std::optional<HouseholdLink> before = ActiveHousehold();
    // The device field is still empty here, so the request is pinned but carries no device header.
    SetActiveHousehold(link);
    // Percent-encoding keeps a name such as "A&B" in one form field, as "A%26B".
    const QByteArray body = "proof=" + PairingProof(code.trimmed(), link.fingerprint) + "&name="
                            + QUrl::toPercentEncoding(deviceName);
    const Result<HttpAnswer> answer =
        HttpPost(u"https://"_s + host + u"/Nubix_V2/pair"_s, body, "application/x-www-form-urlencoded");
    // Restored before the answer is examined, so every return below leaves the earlier household
    // active, success included.
    SetActiveHousehold(before);
    if (!answer)
        return Failure{u"无法连接家庭服务 %1：%2"_s.arg(host, answer.reason())};
    // A body that is not JSON gives an empty object; the error text then falls back to the first
    // 200 bytes of the body, and a 200 answer fails the checks for device and key.
    const QJsonObject reply = QJsonDocument::fromJson(answer->body).object();
    if (answer->status != 200) {
        return Failure{u"家庭服务拒绝了配对：%1"_s.arg(
            reply.value("error"_L1).toString(QString::fromUtf8(answer->body.left(200))))};
    }
    const QByteArray device = reply.value("device"_L1).toString().toLatin1();
    const QByteArray key = reply.value("key"_L1).toString().toLatin1();
    // The service must repeat the fingerprint that was pinned, or the keys it sent are not kept.
    if (device.isEmpty() || key.isEmpty() || reply.value("fingerprint"_L1).toString().toLatin1() != link.fingerprint)
        return Failure{u"家庭服务的回答无法理解。"_s};
    link.device = device + ':' + key;
    // A link that cannot be stored makes the pairing fail, even though the service has already
    // issued the key.
    if (const Result<void> saved = SaveHouseholdLink(link); !saved)
        return Failure{u"配对的结果无法保存（%1）：%2"_s.arg(HouseholdFilePath(), saved.reason())};
    return link;
}

} // namespace tarnview
