#include "shared/file_io.h"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "shared/failures.h"

namespace vantle {

bool writeAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

QByteArray readWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemFailure(file.errorString(), path);
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw FileSystemFailure(file.errorString(), path);
    return bytes;
}

void removeTree(const QString& path) {
    std::error_code code;
    // remove_all removes a link itself, never its target.
    std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(path).toStdString()), code);
    if (code) throw FileSystemFailure(QString::fromStdString(code.message()), path);
}

void safeDelete(const QString& file) {
    try {
        if (QFileInfo(file).isFile()) QFile::remove(file);
    } catch (...) {
    }
}

void safeDeleteDir(const QString& dir) {
    try {
        if (QFileInfo(dir).isDir()) removeTree(dir);
    } catch (...) {
    }
}

}  // namespace vantle
