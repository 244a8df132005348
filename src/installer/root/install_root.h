// The install root as several users share it, as the admin group shares /Applications:
// made like its parent (group-writable, the parent's group), and what goes into it given
// that group's access, so a second administrator can replace and remove what the first
// left. Releases are unpacked inside it, on its volume, so the final move is a rename
// wherever the home folder lives.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <cstdint>

namespace vantle {

// Fails at once with StateFailure "관리자 계정이 필요함: <root> 에 설치할 권한이 없음 (<reason>)"
// when root is neither writable nor creatable by this user (on macOS, /Applications is
// writable only by administrators): better before a download than after it.
void requireWritableInstallRoot(const QString& root);

// Creates root (and missing parents) when missing: 0775 with the parent's group when the
// parent is group-writable, else 0755. Throws FileSystemFailure.
void createInstallRoot(const QString& root);

// When root is group-writable: gives the open entry root's group, and its group read and
// write (a folder also search). Best effort, never throws: an entry that cannot be
// shared only keeps other users from removing it.
void shareWithRootGroup(const QString& root, int fd, bool folder);
// The same for every folder of tree (links not followed); gives how many were shared (0
// where the root is not group-writable).
int shareTreeWithRootGroup(const QString& root, const QString& tree);

// The mode bits shareTreeWithRootGroup adds to each folder of a tree under root: the
// group's rwx when the root is group-writable, else none.
mode_t sharedFolderBits(const QString& root);

// A folder inside root that a release is unpacked into: "<root>/.<appId>-staging-<13-digit
// ms>", hidden, 0700 and this user's: in a root other users may write, nobody else can
// plant or swap anything inside it. It is held open, so work done relative to fd() stays
// in it even if its name in the root is swapped for a link. Removed with the value.
class StagingDir {
public:
    // Throws FileSystemFailure when it cannot be made, or is not the folder just made.
    StagingDir(const QString& root, const QString& appId, std::int64_t epochMillis);
    ~StagingDir();
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    const QString& path() const { return path_; }
    int fd() const { return fd_; }
    // Before work that reaches it by path: throws FileSystemFailure "the staging folder was
    // moved or replaced during the run" when its name no longer leads to the folder held.
    void requireInPlace() const;
    // Gives the folder up: no longer held nor removed with the value; its path, for whoever
    // removes it instead.
    QString release();

private:
    QString path_;
    int fd_ = -1;
};

// Whether a leftover under root may be cleared by this run: only what the running user or
// the root's owner owns (links not followed). Another user's may be planted there to make
// this run change what it points into.
bool mayClearLeftover(const QString& root, const QString& entry);

// The staging folders under root, of this run's app, by their name; nothing is created.
QStringList leftoverStaging(const QString& root, const QString& appId);
// Removes staging folders of runs that were killed, when mayClearLeftover allows. Only
// under the root's lock, which a live run holds while it has one. Logs "[staging] 이전
// 실행이 남긴 임시 폴더 제거 → <path>", "[staging] 제거 실패 (무시)" and "[staging] 다른
// 사용자의 임시 폴더 — 건너뜀 (<path>)"; never throws.
void removeLeftoverStaging(const QString& root, const QString& appId);

}  // namespace vantle
