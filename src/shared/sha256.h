// SHA-256 fed in chunks (OpenSSL libcrypto).
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <optional>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vantle {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // 64 lower-case hex digits; the computation cannot be fed afterwards.
    QString finishHex();

private:
    EVP_MD_CTX* context_;
};

// The SHA-256 of bytes held in memory, as finishHex gives it.
QString sha256Hex(const char* data, std::size_t size);
inline QString sha256Hex(const QByteArray& bytes) { return sha256Hex(bytes.constData(), std::size_t(bytes.size())); }
// The SHA-256 of what an open file holds from its current position to its end; absent
// when a read fails. Reads through a buffer each thread keeps.
std::optional<QString> sha256OfOpenFile(int fd);

}  // namespace vantle
