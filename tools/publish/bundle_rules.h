// What a bundle and an archive made of it must be for the installer to take them, checked
// before a release is put and again by --verify: the installer's own extraction, one app
// bundle, and the bundle's rules on every entry as stored and as unpacked.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace vantle::publish {

// Problems an app bundle must not have, each naming the entry: links whose target lies
// outside the bundle (absolute, or climbing out), and set-user-id, set-group-id or
// world-writable entries. Links are not followed. The first is the one a publish names.
QStringList bundleProblems(const QString& bundle);

// What the installer makes of an archive: its own extraction, one app bundle and nothing
// beside it, the bundle's rules (on the entries as stored and as unpacked), its version
// and the size it unpacks to.
struct ArchiveContents {
    QStringList problems;
    bool bundleFound = false;  // else version and size mean nothing
    std::optional<QString> version;
    std::optional<QString> minimumSystemVersion;  // LSMinimumSystemVersion
    std::int64_t unpackedSize = 0;
};
ArchiveContents inspectArchive(const QString& archivePath);

// Whether the archive holds exactly this bundle (entries, kinds, modes, link texts, bytes).
bool archiveHolds(const QString& archive, const QString& bundle, const QString& bundleName);

}  // namespace vantle::publish
