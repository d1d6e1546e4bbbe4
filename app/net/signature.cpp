// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/signature.h"

#include <QByteArray>
#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace tarnview {
namespace {

// A PEM public key is a few hundred bytes; anything much larger is not one.
constexpr qint64 kMaxKeyFileBytes = 64 * 1024;

// OpenSSL has a separate free function for each kind of object. These deleters let every early
// return release what was acquired so far.
struct PkeyDeleter {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

Failure fail(const char16_t *reason)
{
    return Failure{QString::fromUtf16(reason)};
}

using PublicKey = std::shared_ptr<EVP_PKEY>;

Result<PublicKey> readPublicKey(const QString &path)
{
    QFile keyFile(path);
    // The size is tested before reading, which bounds the memory used and lets the length fit the
    // int that the BIO call takes.
    if (!keyFile.open(QIODevice::ReadOnly) || keyFile.size() > kMaxKeyFileBytes) {
        return fail(u"无法读取升级签名公钥文件");
    }
    const QByteArray pem = keyFile.readAll();
    // The BIO reads straight from pem's bytes without copying them, so pem must outlive it.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio)
        return fail(u"无法读取升级签名公钥文件");
    // A shared_ptr runs its deleter even for a null pointer given with one; EVP_PKEY_free accepts
    // null, so a failed parse needs no special case.
    PublicKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), PkeyDeleter());
    if (!key)
        return fail(u"升级签名公钥文件不是有效的 PEM 公钥");
    // A PEM file can hold other key types, such as RSA, so parsing alone does not prove that the
    // key fits the 64-byte signature checked later.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return fail(u"升级签名公钥不是 Ed25519 公钥");
    return key;
}

} // namespace

Result<void> VerifyUpdaterSignature(const QString &file, const QString &sigFile, const QString &publicKeyPem)
{
    if (publicKeyPem.isEmpty())
        return fail(u"未配置升级签名公钥（TARNVIEW_UPDATE_KEY）");

    const Result<PublicKey> key = readPublicKey(publicKeyPem);
    if (!key)
        return Failure{key.reason()};

    QFile updater(file);
    if (!updater.open(QIODevice::ReadOnly))
        return fail(u"升级程序文件缺失或无法读取");
    const qint64 size = updater.size();
    // Ed25519 signs the whole message at once; a mapping keeps a large
    // updater out of the heap.
    static const unsigned char empty = 0;
    // An empty file cannot be mapped, so data points at a valid byte while the length passed on is
    // 0.
    const unsigned char *data = &empty;
    QByteArray copy;
    if (size > 0) {
        // The mapping belongs to updater, which must stay alive until the verification is done. If
        // mapping fails, the file is read into copy, declared outside this block for the same
        // reason.
        data = updater.map(0, size);
        if (!data) {
            copy = updater.readAll();
            // The verification reads size bytes, so a shorter copy would be read past its end.
            if (copy.size() != size)
                return fail(u"升级程序文件缺失或无法读取");
            data = reinterpret_cast<const unsigned char *>(copy.constData());
        }
    }

    QFile sig(sigFile);
    if (!sig.open(QIODevice::ReadOnly))
        return fail(u"升级程序的签名文件缺失");
    // Read one byte more than a signature so that a longer file shows.
    const QByteArray signature = sig.read(kEd25519SignatureBytes + 1);
    // A 63-byte file gives 63 and a 65-byte or longer one gives 65, so both are rejected.
    if (signature.size() != kEd25519SignatureBytes)
        return fail(u"升级程序的签名文件格式错误");

    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing as part of the scheme.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1)
        return fail(u"无法校验升级程序的签名");
    const int verdict = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                                         size_t(signature.size()), data, size_t(size));
    // 1 means a match, 0 a mismatch and a negative value an error, so testing for non-zero would
    // accept errors.
    if (verdict != 1)
        return fail(u"升级程序的签名不正确");
    return {};
}

} // namespace tarnview
