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

struct PkeyDeleter {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

bool fail(QString *why, const char16_t *reason)
{
    if (why)
        *why = QString::fromUtf16(reason);
    return false;
}

std::unique_ptr<EVP_PKEY, PkeyDeleter> readPublicKey(const QString &path, QString *why)
{
    QFile keyFile(path);
    if (!keyFile.open(QIODevice::ReadOnly) || keyFile.size() > kMaxKeyFileBytes) {
        fail(why, u"无法读取升级签名公钥文件");
        return {};
    }
    const QByteArray pem = keyFile.readAll();
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio) {
        fail(why, u"无法读取升级签名公钥文件");
        return {};
    }
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        fail(why, u"升级签名公钥文件不是有效的 PEM 公钥");
        return {};
    }
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        fail(why, u"升级签名公钥不是 Ed25519 公钥");
        return {};
    }
    return key;
}

} // namespace

bool VerifyUpdaterSignature(const QString &file, const QString &sigFile, const QString &publicKeyPem,
                            QString *why)
{
    if (publicKeyPem.isEmpty())
        return fail(why, u"未配置升级签名公钥（TARNVIEW_UPDATE_KEY）");

    const std::unique_ptr<EVP_PKEY, PkeyDeleter> key = readPublicKey(publicKeyPem, why);
    if (!key)
        return false;

    QFile updater(file);
    if (!updater.open(QIODevice::ReadOnly))
        return fail(why, u"升级程序文件缺失或无法读取");
    const qint64 size = updater.size();
    // Ed25519 signs the whole message at once; a mapping keeps a large
    // updater out of the heap.
    static const unsigned char empty = 0;
    const unsigned char *data = &empty;
    QByteArray copy;
    if (size > 0) {
        data = updater.map(0, size);
        if (!data) {
            copy = updater.readAll();
            if (copy.size() != size)
                return fail(why, u"升级程序文件缺失或无法读取");
            data = reinterpret_cast<const unsigned char *>(copy.constData());
        }
    }

    QFile sig(sigFile);
    if (!sig.open(QIODevice::ReadOnly))
        return fail(why, u"升级程序的签名文件缺失");
    // Read one byte more than a signature so that a longer file shows.
    const QByteArray signature = sig.read(kEd25519SignatureBytes + 1);
    if (signature.size() != kEd25519SignatureBytes)
        return fail(why, u"升级程序的签名文件格式错误");

    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail(why, u"无法校验升级程序的签名");
    const int verdict = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                                         size_t(signature.size()), data, size_t(size));
    if (verdict != 1)
        return fail(why, u"升级程序的签名不正确");
    if (why)
        why->clear();
    return true;
}

} // namespace tarnview
