// SPDX-License-Identifier: GPL-3.0-or-later
#include "household/lanidentity.h"

#include "atomicfile.h"

#include "hex.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace tnsvc {

namespace {

// Loads the self-signed certificate and key used on the LAN, or makes and saves a new pair, and
// gives the SHA-256 fingerprint of the public key with them. Stored PEM text is tried first; a new
// key is generated only when either file cannot be read. Loaded and new certificates go through
// the same fingerprint helper, so both give the same form of value. The smart pointers built on
// this deleter free their OpenSSL objects on early returns too.
template <auto Free> struct Deleter {
    template <typename T> void operator()(T *p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;

// The bytes belong to the BIO, so they are copied out before it is freed; an empty BIO gives an
// empty string.
std::string BioText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string Fingerprint(X509 *cert)
{
    EVP_PKEY *key = X509_get0_pubkey(cert);
    if (key == nullptr)
        return {};
    // A null pointer makes i2d_PUBKEY allocate the buffer itself, which is why it is freed below
    // once hashed.
    unsigned char *der = nullptr;
    const int size = i2d_PUBKEY(key, &der);
    if (size <= 0)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    const bool ok = EVP_Digest(der, static_cast<std::size_t>(size), digest, &digestSize, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    return ok ? tarnview::HexEncode(digest, digestSize, tarnview::HexCase::Lower) : std::string();
}

Result<LanIdentity> Make()
{
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Cert cert(X509_new());
    if (!key || !cert)
        return Fail("cannot make a key");
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago, so a client whose clock runs a little behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("tarnview-service"), -1,
                               -1, 0);
    // Issuer equals subject, which makes it self-issued. The signature covers all the fields
    // above, so signing has to come last.
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return Fail("cannot sign the certificate");
    Bio certOut(BIO_new(BIO_s_mem()));
    Bio keyOut(BIO_new(BIO_s_mem()));
    if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1
        || PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return Fail("cannot write the certificate");
    return LanIdentity{BioText(certOut.get()), BioText(keyOut.get()), Fingerprint(cert.get())};
}

} // namespace

std::string PublicKeyFingerprint(const std::string &certificatePem)
{
    Bio in(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
    Cert cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    return cert ? Fingerprint(cert.get()) : std::string();
}

Result<LanIdentity> LoadOrCreateLanIdentity(const std::string &dataDir)
{
    const std::string certPath = dataDir + "/lan-certificate.pem";
    const std::string keyPath = dataDir + "/lan-key.pem";
    const auto cert = ReadSmallFile(certPath, 64 * 1024);
    const auto key = ReadSmallFile(keyPath, 64 * 1024);
    // Both halves are needed: if only one file can be read, a new pair replaces both and the
    // fingerprint changes.
    if (cert && key) {
        LanIdentity id{*cert, *key, PublicKeyFingerprint(*cert)};
        // An unreadable certificate is an error, not a reason to make a new one, which would
        // change the key that paired programs pin.
        if (id.fingerprint.empty())
            return Fail(certPath + " is not a certificate");
        return id;
    }
    Result<LanIdentity> made = Make();
    if (!made)
        return made;
    // The key first: a certificate without its key would be useless at the next start.
    if (Result<void> saved = ReplaceFile(keyPath, made->keyPem); !saved)
        return Fail("cannot save " + keyPath + ": " + saved.error());
    if (Result<void> saved = ReplaceFile(certPath, made->certificatePem); !saved)
        return Fail("cannot save " + certPath + ": " + saved.error());
    return made;
}

} // namespace tnsvc
