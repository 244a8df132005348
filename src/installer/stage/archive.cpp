#include "stage/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/xattr.h>
#endif
#ifdef Q_OS_MACOS
#include <sys/acl.h>
#endif

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "release/archive_entries.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/worker_pool.h"
#include "stage/staged_tree.h"

namespace vantle {
// Everything but extractZip and extractZipAt is internal to this file.
namespace {

// Unpacks a zip with libarchive on the group's pool threads: each worker reads the archive
// and writes its share of the files and folders; links are made last, by one thread, once
// every file is in place. Entries are refused when absolute, climbing ("..") or written
// through a link; set-id, sticky and group/world write bits are dropped. Stops at the
// next entry once the group is stopped.
class Extraction {
public:
    // Entries are written relative to the working folder (see WorkingFolder).
    // checkCrc: whether each entry's CRC-32 is checked.
    Extraction(WorkGroup& group, StagedTree& tree, QString archivePath, bool freshFolder, bool checkCrc = true);
    ~Extraction();  // stops the group and waits for its workers
    // Throws std::bad_alloc when the writers cannot be made.
    void start();
    // Throws ArchiveFailure with the first reason a worker met, if any.
    void rethrow() const;
    int modesCleared() const { return modesCleared_; }
    int accessListsRemoved() const { return accessListsRemoved_; }

private:
    struct HardLink {
        QString path;
        QString target;  // the entry it names
    };
    // What one worker reuses from entry to entry.
    struct Scratch {
        QByteArray lastFolder;  // made for the previous file; entries come folder by folder
    };
    void extractShare(int worker);
    bool direct() const;
    bool writeDirectly(::archive* in, ::archive_entry* entry, const QByteArray& full, const QString& path,
                       Scratch& scratch);
    void createHardLinks();
    void fail(const QString& reason);
    int flags(bool links) const;

    WorkGroup& group_;
    StagedTree& tree_;  // folders and files of the direct road, every symbolic link
    QString archivePath_;
    bool freshFolder_;
    bool checkCrc_;
    int workerCount_ = 2;
    std::vector<::archive*> writers_;  // one per worker, unless the workers write directly
    ::archive* linkWriter_ = nullptr;
    std::vector<HardLink> hardLinks_;  // filled by worker 0 only
    std::atomic<int> running_{0};
    std::atomic<int> modesCleared_{0};
    std::atomic<int> accessListsRemoved_{0};
    mutable std::mutex mutex_;
    QString failure_;
};

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;

QString archiveError(archive* a) {
    const char* text = archive_error_string(a);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown error");
}

// libarchive sets the process umask to 0 for a moment in archive_write_disk_new() and in
// every archive_write_header() to read it. Two threads doing that at once can leave the
// umask at 0 for good (and make other files world-writable), so those calls take turns;
// the data itself is still written in parallel.
std::mutex& umaskTurns() {
    static std::mutex mutex;
    return mutex;
}

int writeHeader(archive* out, archive_entry* entry) {
    std::lock_guard lock(umaskTurns());
    return archive_write_header(out, entry);
}

// Serves the archive to libarchive through a moving window of its mapping. Every worker
// reads past the other workers' entries; read() would copy the whole archive out of the
// page cache once per worker, while a mapped page is touched only where it is used (the
// headers and the worker's own data). The window bounds what stays mapped.
class MappedArchive {
public:
    explicit MappedArchive(const QByteArray& path) : fd_(::open(path.constData(), O_RDONLY | O_CLOEXEC)) {
        struct stat info {};
        if (fd_ >= 0 && ::fstat(fd_, &info) == 0)
            size_ = info.st_size;
        else
            error_ = errno;
    }
    ~MappedArchive() {
        unmap();
        if (fd_ >= 0) ::close(fd_);
    }
    MappedArchive(const MappedArchive&) = delete;
    MappedArchive& operator=(const MappedArchive&) = delete;

    int openIn(archive* in) {
        if (fd_ < 0 || size_ < 0) {
            archive_set_error(in, error_, "cannot open the archive: %s", std::strerror(error_));
            return ARCHIVE_FATAL;
        }
        archive_read_set_callback_data(in, this);
        archive_read_set_read_callback(in, &MappedArchive::read);
        archive_read_set_skip_callback(in, &MappedArchive::skip);
        archive_read_set_seek_callback(in, &MappedArchive::seek);
        return archive_read_open1(in);
    }

private:
    static constexpr off_t kWindow = 2 << 20;

    // libarchive keeps using a block only until it asks for the next one.
    static la_ssize_t read(archive* in, void* user, const void** block) {
        auto* self = static_cast<MappedArchive*>(user);
        self->unmap();
        if (self->position_ >= self->size_) return 0;
        static const off_t page = ::sysconf(_SC_PAGESIZE);  // mappings start on a page
        const off_t start = self->position_ - self->position_ % page;
        const size_t length = size_t(std::min(start + kWindow, self->size_) - start);
        void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, self->fd_, start);
        if (map == MAP_FAILED) {
            archive_set_error(in, errno, "cannot map the archive: %s", std::strerror(errno));
            return ARCHIVE_FATAL;
        }
        self->map_ = map;
        self->mapLength_ = length;
        *block = static_cast<const char*>(map) + (self->position_ - start);
        const auto served = la_ssize_t(start + off_t(length) - self->position_);
        self->position_ += served;
        return served;
    }

    static la_int64_t skip(archive*, void* user, la_int64_t request) {
        auto* self = static_cast<MappedArchive*>(user);
        const la_int64_t skipped = std::clamp<la_int64_t>(request, 0, self->size_ - self->position_);
        self->position_ += skipped;
        return skipped;
    }

    static la_int64_t seek(archive*, void* user, la_int64_t offset, int whence) {
        auto* self = static_cast<MappedArchive*>(user);
        const la_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->position_ : self->size_;
        const la_int64_t target = base + offset;
        if (target < 0 || target > self->size_) return ARCHIVE_FATAL;
        self->position_ = target;
        return target;
    }

    void unmap() {
        if (map_) ::munmap(map_, mapLength_);
        map_ = nullptr;
    }

    int fd_;
    int error_ = 0;
    off_t size_ = -1;
    off_t position_ = 0;
    void* map_ = nullptr;
    size_t mapLength_ = 0;
};

// Access lists removed: one inherited from the folder above or brought in with macOS
// metadata (an "everyone may write" entry) would outlive the mode bits the extraction
// cleared. Gives 1 when one was removed from path (a link's own, never its target's).
int removeAccessListAt(const char* path) {
    int removed = 0;
#if defined(Q_OS_LINUX)
    // Asked first: the kernel reports success for removing a list that is not there.
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"})
        if (::lgetxattr(path, name, nullptr, 0) > 0 && ::lremovexattr(path, name) == 0) removed = 1;
#elif defined(Q_OS_MACOS)
    acl_t present = acl_get_link_np(path, ACL_TYPE_EXTENDED);
    if (!present) return 0;
    acl_free(present);
    if (acl_t empty = acl_init(0)) {
        if (acl_set_link_np(path, ACL_TYPE_EXTENDED, empty) == 0) removed = 1;
        acl_free(empty);
    }
#else
    (void)path;
#endif
    return removed;
}

// Whether the open folder has an access list its new entries could inherit.
bool passesOnAccessList(int folderFd) {
#if defined(Q_OS_LINUX)
    return ::fgetxattr(folderFd, "system.posix_acl_default", nullptr, 0) > 0;
#elif defined(Q_OS_MACOS)
    acl_t present = acl_get_fd_np(folderFd, ACL_TYPE_EXTENDED);
    if (!present) return false;
    acl_free(present);
    return true;
#else
    (void)folderFd;
    return false;
#endif
}

int accessListsRemoved = 0;  // nftw takes no context; one walk at a time

int removeAccessList(const char* path, const struct stat*, int type, FTW*) {
    if (type != FTW_SL && type != FTW_SLN) accessListsRemoved += removeAccessListAt(path);
    return 0;
}

// Of the working folder's tree.
int removeAccessLists() {
    accessListsRemoved = 0;
    ::nftw(".", &removeAccessList, 32, FTW_PHYS);
    return accessListsRemoved;
}

// The extraction's working folder is the destination, entered by its descriptor: every
// entry is written by a path relative to it, so a destination whose name another user
// swaps for a link meanwhile (a staging folder in a group-writable root) still gets them
// all, and nothing lands where the link points. One extraction at a time per process.
class WorkingFolder {
public:
    explicit WorkingFolder(int destFd) {
        if (busy_.exchange(true)) throw std::logic_error("two extractions at once");
        saved_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (::fchdir(destFd) != 0) {
            const int error = errno;
            release();
            errno = error;
            throwErrno(QStringLiteral("cannot enter the folder"), QStringLiteral("(descriptor)"));
        }
    }
    ~WorkingFolder() { release(); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    void release() {
        // A working folder that cannot be opened again (unreadable) falls back to "/".
        if (saved_ < 0 || ::fchdir(saved_) != 0) (void)::chdir("/");
        if (saved_ >= 0) ::close(saved_);
        busy_ = false;
    }
    static inline std::atomic<bool> busy_{false};
    int saved_ = -1;
};

}  // namespace

Extraction::Extraction(WorkGroup& group, StagedTree& tree, QString archivePath, bool freshFolder, bool checkCrc)
    : group_(group), tree_(tree), archivePath_(std::move(archivePath)), freshFolder_(freshFolder), checkCrc_(checkCrc) {
    workerCount_ = int(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
}

Extraction::~Extraction() {
    group_.stop();
    group_.join();
    for (archive* writer : writers_) archive_write_free(writer);
    if (linkWriter_) archive_write_free(linkWriter_);
}

void Extraction::start() {
    const std::lock_guard lock(umaskTurns());
    const auto newWriter = [this](bool links) {
        archive* writer = archive_write_disk_new();
        if (!writer) throw std::bad_alloc();
        archive_write_disk_set_options(writer, flags(links));
        return writer;
    };
    linkWriter_ = newWriter(true);
    if (!direct())
        for (int k = 0; k < workerCount_; ++k) writers_.push_back(newWriter(false));
    running_ = workerCount_;
    for (int k = 0; k < workerCount_; ++k)
        group_.post([this, k] {
            try {
                extractShare(k);
            } catch (const std::exception& error) {
                fail(QString::fromUtf8(error.what()));
            }
            if (--running_ > 0) return;
            // The last worker out: every file is in place, now the links and folder modes.
            if (group_.stopped()) return;
            try {
                tree_.finish();
                createHardLinks();
                // Files of the direct road were flushed as written; libarchive's writer's were not.
                tree_.makeDurable(!direct());
            } catch (const Failure& failure) {
                fail(failure.text());
            } catch (const std::exception& error) {
                fail(QString::fromUtf8(error.what()));
            }
        });
}

void Extraction::rethrow() const {
    if (!failure_.isEmpty()) throw ArchiveFailure(failure_, archivePath_);
}

void Extraction::fail(const QString& reason) {
    std::lock_guard lock(mutex_);
    if (failure_.isEmpty()) failure_ = reason;
    group_.stop();
}

int Extraction::flags(bool links) const {
    int flags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
#ifdef Q_OS_MACOS
    flags |= ARCHIVE_EXTRACT_MAC_METADATA;  // AppleDouble data (code signatures of non-Mach-O files)
#endif
    // Links come last, so a fresh folder holds none while files are written: the
    // per-component link check is needed only for the links themselves, or when the
    // folder already held something.
    if (links || !freshFolder_) flags |= ARCHIVE_EXTRACT_SECURE_SYMLINKS;
    return flags;
}

void Extraction::extractShare(int worker) {
    MappedArchive source(QFile::encodeName(archivePath_));  // outlives the reader
    ReadArchive in(archive_read_new(), &archive_read_free);
    if (!in) throw std::runtime_error("cannot create an archive reader");
    archive_read_support_format_zip(in.get());
#ifdef Q_OS_MACOS
    archive_read_set_options(in.get(), "zip:mac-ext");
#endif
    if (!checkCrc_) archive_read_set_options(in.get(), "zip:ignorecrc32");
    if (source.openIn(in.get()) != ARCHIVE_OK) {
        fail(archiveError(in.get()));
        return;
    }
    Scratch scratch;
    EntryNames names;  // worker 0's
    archive_entry* entry = nullptr;
    for (long index = 0;; ++index) {
        if (group_.stopped()) return;
        const int status = archive_read_next_header(in.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) {
            fail(archiveError(in.get()));
            return;
        }
        const QString path = QString::fromUtf8(archive_entry_pathname_utf8(entry) ? archive_entry_pathname_utf8(entry)
                                                                                  : archive_entry_pathname(entry));
        if (!isSafeEntryPath(path)) {
            fail(QStringLiteral("an entry outside the folder: %1").arg(path));
            return;
        }
#ifndef Q_OS_MACOS
        if (isSequesteredMacMetadata(path)) continue;  // resource forks; only macOS folds them back in
#endif
        // Inline metadata ("._name" beside its file) is merged only when its file happens
        // to be written first, which parallel workers leave to chance; a stray one breaks
        // the bundle's signature. Archives keep it sequestered under __MACOSX/.
        if (isInlineMacMetadata(path)) {
            fail(QStringLiteral("아카이브에 인라인 macOS 메타데이터(._*) 항목이 있음: %1").arg(path));
            return;
        }
        // Two workers would write the same file at once and leave neither.
        if (worker == 0 && !names.add(path, archive_entry_filetype(entry) == AE_IFDIR)) {
            fail(QStringLiteral("아카이브에 같은 경로가 두 번 있음: %1").arg(path));
            return;
        }
        const bool link = archive_entry_filetype(entry) == AE_IFLNK || archive_entry_hardlink(entry) != nullptr;
        if (link) {
            if (worker == 0) {
                const char* target = archive_entry_symlink(entry);
                if (const char* hard = archive_entry_hardlink(entry))
                    hardLinks_.push_back({path, QString::fromUtf8(hard)});
                else
                    tree_.addLink(QFile::encodeName(path), QByteArray(target ? target : ""));
            }
            continue;
        }
        if (index % workerCount_ != worker) continue;  // another worker's entry
        const mode_t perm = archive_entry_perm(entry);
        if (perm & kUninstalledModeBits) ++modesCleared_;
        archive_entry_set_perm(
            entry, archive_entry_filetype(entry) == AE_IFDIR ? installedFolderMode(perm) : installedFileMode(perm));
        if (direct()) {
            if (!writeDirectly(in.get(), entry, QFile::encodeName(path), path, scratch)) return;
            continue;
        }
        archive* const out = writers_[size_t(worker)];
        archive_entry_set_pathname(entry, QFile::encodeName(path).constData());
        if (writeHeader(out, entry) < ARCHIVE_WARN) {
            fail(QStringLiteral("%1: %2").arg(path, archiveError(out)));
            return;
        }
        // Block by block as the reader holds them (a stored entry's straight from the mapped
        // archive): no copy through a buffer of ours.
        for (;;) {
            if (group_.stopped()) return;  // a large file need not be finished for a stop
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(in.get(), &block, &size, &offset);
            if (status == ARCHIVE_EOF) break;
            if (status != ARCHIVE_OK) {  // a wrong CRC-32 comes as a warning
                fail(QStringLiteral("%1: %2").arg(path, archiveError(in.get())));
                return;
            }
            if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
                fail(QStringLiteral("%1: %2").arg(path, archiveError(out)));
                return;
            }
        }
        if (archive_write_finish_entry(out) < ARCHIVE_WARN) {
            fail(QStringLiteral("%1: %2").arg(path, archiveError(out)));
            return;
        }
        // Mac metadata may bring an access list: removed as the entry is written, so the
        // tree needs no second walk for it.
        std::size_t metadataSize = 0;
        if (archive_entry_mac_metadata(entry, &metadataSize) && metadataSize > 0)
            accessListsRemoved_ += removeAccessListAt(QFile::encodeName(path).constData());
    }
    // Folder modes and times of what libarchive's writer made.
    if (!direct() && archive_write_close(writers_[size_t(worker)]) < ARCHIVE_WARN)
        fail(archiveError(writers_[size_t(worker)]));
}

bool Extraction::direct() const {
#ifdef Q_OS_MACOS
    return false;  // Mac metadata is restored by libarchive's disk writer
#else
    return freshFolder_;
#endif
}

// The fast road in a fresh folder: files are created here, side by side, without
// libarchive's per-entry umask dance (which forces its writers to take turns).
bool Extraction::writeDirectly(archive* in, archive_entry* entry, const QByteArray& full, const QString& path,
                               Scratch& scratch) {
    const auto failed = [&](const QString& what) {
        fail(QStringLiteral("%1: %2: %3").arg(path, what, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    };
    const mode_t perm = archive_entry_perm(entry) & 0777;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
        try {
            tree_.addFolder(full, perm);
        } catch (const FileSystemFailure&) {
            return failed(QStringLiteral("cannot create folder"));
        }
        return true;
    }
    if (type != AE_IFREG) return true;  // devices and pipes have no place in an app
    const QByteArray folder = full.left(std::max(full.lastIndexOf('/'), qsizetype(0)));
    if (!folder.isEmpty() && folder != scratch.lastFolder) {
        if (!makeFolders(folder, tree_.fd())) return failed(QStringLiteral("cannot create folder"));
        scratch.lastFolder = folder;
    }
    const int fd = tree_.tryCreateFile(full, O_WRONLY);
    // In a fresh folder only this extraction writes: a file already there is the archive's
    // own second entry of that name, whichever worker met it first.
    if (fd < 0 && errno == EEXIST) {
        fail(QStringLiteral("아카이브에 같은 경로가 두 번 있음: %1").arg(path));
        return false;
    }
    if (fd < 0) return failed(QStringLiteral("cannot create"));
    bool ok = true;
    // Written from the reader's own blocks: a stored entry goes from the mapped archive to
    // the file with no copy of ours on the way.
    for (off_t end = 0;;) {
        if (group_.stopped()) break;
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(in, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            // A file that ends in a hole still has its length.
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end &&
                ::ftruncate(fd, off_t(archive_entry_size(entry))) != 0)
                ok = false;
            break;
        }
        if (status != ARCHIVE_OK) {  // a wrong CRC-32 comes as a warning
            ::close(fd);
            fail(QStringLiteral("%1: %2").arg(path, archiveError(in)));
            return false;
        }
        if ((off_t(offset) != end && ::lseek(fd, off_t(offset), SEEK_SET) < 0) ||
            !writeAll(fd, static_cast<const char*>(block), qsizetype(size))) {
            ok = false;
            break;
        }
        end = off_t(offset) + off_t(size);
    }
    // The entry's mode (already stripped of set-id and shared write) and time.
    const timespec times[2] = {{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)},
                               {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
    // Durable before the tree is put in place (staged_tree.h).
    ok = ok && ::fchmod(fd, perm) == 0 && ::futimens(fd, times) == 0 && tree_.trySealFile(fd);
    if (::close(fd) != 0) ok = false;
    return ok || failed(QStringLiteral("cannot write"));
}

// Hard links, which libarchive's writer checks for links on the way; symbolic links are
// the tree's (StagedTree::finish).
void Extraction::createHardLinks() {
    archive* const out = linkWriter_;
    for (const HardLink& link : hardLinks_) {
        if (group_.stopped()) return;
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), QFile::encodeName(link.path).constData());
        if (!isSafeEntryPath(link.target)) {
            fail(QStringLiteral("an entry outside the folder: %1").arg(link.target));
            return;
        }
        archive_entry_set_hardlink(entry.get(), QFile::encodeName(link.target).constData());
        if (writeHeader(out, entry.get()) < ARCHIVE_WARN) {
            fail(QStringLiteral("%1: %2").arg(link.path, archiveError(out)));
            return;
        }
    }
    archive_write_close(out);
}

}  // namespace

QCoro::Task<> extractZip(QString archivePath, QString destDir, const Cancellation& cancellation, ArchiveBytes bytes) {
    if (!QFileInfo(destDir).isDir() && !QDir().mkpath(destDir))
        throw FileSystemFailure(QStringLiteral("cannot create folder"), destDir);
    const int fd = ::open(QFile::encodeName(destDir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwErrno(QStringLiteral("cannot open folder"), destDir);
    std::exception_ptr failure;
    try {
        co_await extractZipAt(std::move(archivePath), fd, std::move(destDir), cancellation, bytes);
    } catch (...) {
        failure = std::current_exception();
    }
    ::close(fd);
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> extractZipAt(QString archivePath, int destFd, QString shownAs, const Cancellation& cancellation,
                           ArchiveBytes bytes) {
    log(QStringLiteral("extract %1 → %2").arg(archivePath, shownAs));
    // An empty folder holds no link that a write could go through: as good as a new one.
    bool fresh = false;
    if (DIR* listing = ::fdopendir(::dup(destFd))) {
        fresh = true;
        while (const dirent* entry = ::readdir(listing))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) fresh = false;
        ::closedir(listing);
    }
    // The workers run off the loop; the window keeps drawing meanwhile.
    const QString archive = QFileInfo(archivePath).absoluteFilePath();  // read from inside the destination
    const bool inherits = passesOnAccessList(destFd);
    const WorkingFolder inside(destFd);
    WorkGroup group(cancellation);
    StagedTree tree(destFd, shownAs);
    Extraction extraction(group, tree, archive, fresh, bytes == ArchiveBytes::unverified);
    extraction.start();
    co_await group.finished();
    extraction.rethrow();
    if (extraction.modesCleared() > 0)
        log(QStringLiteral("[modes] set-id 비트와 그룹/전체 쓰기 권한 제거: %1개 항목").arg(extraction.modesCleared()));
    // What the destination passes on reached every entry: a walk of the whole tree, on the
    // pool (the working folder is the process's). A destination without one (the staging
    // folder never has one) needs none.
    int removed = extraction.accessListsRemoved();
    if (inherits) co_await runOnPool([&removed] { removed += removeAccessLists(); }, cancellation);
    if (removed > 0) log(QStringLiteral("[acl] 접근 제어 목록 제거: %1개").arg(removed));
}

}  // namespace vantle
