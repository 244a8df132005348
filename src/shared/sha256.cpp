/*
 * Wraps one OpenSSL digest context per Sha256 object: the constructor starts it, update feeds it,
 * finishHex ends it and the destructor frees it. The two free functions run that cycle on a local
 * object.
 */
#include "shared/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace vantle {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(context_, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

QString Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    // Only the first length bytes are converted: SHA-256 fills 32 of the buffer, which is sized
    // for the largest digest.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

QString sha256Hex(const char* data, std::size_t size) {
    Sha256 digest;
    digest.update(data, size);
    return digest.finishHex();
}

std::optional<QString> sha256OfOpenFile(int fd) {
    // One buffer per thread: a fresh megabyte per file would be returned to the system
    // and faulted in again each time.
    thread_local std::vector<char> buffer(1 << 20);
    Sha256 digest;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // End of file; an empty file gets here on the first read and yields the digest of no
        // bytes.
        if (n == 0) return digest.finishHex();
        if (n < 0) {
            // A signal interrupted the read before it took any bytes, so reading again loses
            // nothing.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        digest.update(buffer.data(), std::size_t(n));
    }
}

}  // namespace vantle
