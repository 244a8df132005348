// The install record: which bundle the installer last installed, as one JSON line in
// the hidden data folder. Reading and writing never fail towards the caller.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "shared/release_target.h"

namespace vantle {

struct InstallRecord {
    QString path;  // never empty
};

// Absent when there is no record or its "path" is missing, null or empty; a damaged
// record is logged "설치 기록 읽기 실패 (무시)" and treated as absent. Never throws.
std::optional<InstallRecord> readInstallRecord(const ReleaseTarget& target);
// Writes {"path":…,"version":…,"updatedAt":…} on one line, replacing the record
// atomically; a failure is logged "설치 기록 쓰기 실패 (무시)" and ignored.
void writeInstallRecord(const ReleaseTarget& target, const QString& bundlePath, const QString& version);
// The record file's bytes to a record: absent for a missing, null or empty "path";
// throws FormatFailure or TypeFailure for anything else that is not a record.
std::optional<InstallRecord> parseInstallRecord(const QByteArray& bytes);
// The record file's bytes for these values.
QByteArray installRecordText(const QString& bundlePath, const QString& version, const QString& updatedAt);

}  // namespace vantle
