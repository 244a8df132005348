// What a placement is about to do, written down before it moves anything: after a crash
// or a power cut, the next run finishes or undoes it from what the run knew, not from the
// names it finds. One small JSON file in the install root, "<root>/.<appId>-placement.json",
// read and written by descriptor (the root is shared), durable with its folder.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace vantle {

struct PlacementIntent {
    QString run;          // the run's staging folder name, "<.appId-staging-ms>"
    QString version;      // the release being placed
    QString staged;       // the new bundle, "<staging folder>/<bundle>", relative to the root
    QString destination;  // the bundle's name in the root
    QString backup;       // the replaced bundle's name once moved aside, "<destination>_bak_<ms>"
    // Folder inode numbers, which renames keep: which bundle a name holds after a crash.
    std::uint64_t stagedFolder = 0;
    std::optional<std::uint64_t> replacedFolder;  // absent on a fresh install
};

// Durable once it returns (written beside, flushed, renamed, the root flushed). Throws
// FileSystemFailure.
void writePlacementIntent(const QString& root, const QString& appId, const PlacementIntent& intent);
// Removes it, durably; nothing when there is none. Throws FileSystemFailure.
void clearPlacementIntent(const QString& root, const QString& appId);

// Under the root's lock, before other leftovers are cleared. With an intent left by a run
// that did not commit: when the destination holds the new bundle, the replaced one is
// removed ("[journal] 중단된 설치를 마저 끝냄: <destination> (v<version>)"); when it holds
// the old one, nothing changes ("[journal] 중단된 설치를 되돌림: <destination> 은 그대로임");
// when it holds nothing, the replaced bundle is put back ("[journal] 중단된 설치를 되돌림:
// 옛 번들을 되살림 → <destination>") or, on a fresh install, nothing is there
// ("[journal] 끝나지 않은 새 설치를 치움: <destination>"). The new bundle's staging folder
// goes with the other leftovers. The intent is then cleared. One that cannot be read, is not
// this user's or the root owner's, or names anything but entries of the root is left alone
// and logged ("[journal] 배치 계획을 믿을 수 없어 무시함 (<why>): <path>"): the names decide
// then. Never throws.
void recoverPlacement(const QString& root, const QString& appId);

}  // namespace vantle
