// Internals of the archive module: the in-process extraction and the zip command line.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

struct archive;
struct archive_entry;

namespace vantle::detail {

// Unpacks a zip with libarchive on worker threads: each worker reads the archive and
// writes its share of the files and folders; links are made last, by one thread, once
// every file is in place. Entries are refused when absolute, climbing ("..") or written
// through a link; set-id, sticky and group/world write bits are dropped. Stops at the
// next entry once stopped.
class Extraction {
public:
    // checkCrc: whether each entry's CRC-32 is checked.
    Extraction(QString archivePath, QString destDir, bool freshFolder, bool checkCrc = true);
    ~Extraction();  // stops and joins
    // Throws std::bad_alloc when the writers cannot be made.
    void start();
    void stop() { stopped_ = true; }
    bool finished() const { return finished_; }
    void join();
    // Throws ArchiveFailure with the first reason a worker met, if any.
    void rethrow() const;
    int modesCleared() const { return modesCleared_; }

private:
    struct Link {
        QString path;
        QString target;      // a symbolic link's text
        QString hardTarget;  // or the entry a hard link names
    };
    // What one worker reuses from entry to entry.
    struct Scratch {
        std::vector<char> buffer = std::vector<char>(1 << 17);
        QByteArray lastFolder;  // made for the previous file; entries come folder by folder
    };
    void extractShare(int worker);
    bool direct() const;
    bool writeDirectly(::archive* in, ::archive_entry* entry, const QByteArray& full, const QString& path,
                       Scratch& scratch);
    void applyFolderModes();
    void createLinks();
    void fail(const QString& reason);
    int flags(bool links) const;

    QString archivePath_;
    QString destDir_;
    bool freshFolder_;
    bool checkCrc_;
    int workerCount_ = 2;
    std::vector<::archive*> writers_;  // one per worker, unless the workers write directly
    ::archive* linkWriter_ = nullptr;
    std::vector<std::thread> workers_;
    std::vector<Link> links_;                                   // filled by worker 0 only
    std::vector<std::pair<QByteArray, unsigned>> folderModes_;  // folders written directly, under mutex_
    std::atomic<int> running_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> finished_{false};
    std::atomic<int> modesCleared_{0};
    mutable std::mutex mutex_;
    QString failure_;
};

// Program and arguments that zip bundlePath into zipPath.
QStringList zipCommand(const QString& bundlePath, const QString& zipPath);

}  // namespace vantle::detail
