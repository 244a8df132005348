// The install record: which bundle the installer last installed, as one JSON line,
// {"path":…,"version":…,"updatedAt":…}, in the hidden data folder (kept by AppState,
// app_state.h). Absent when "path" is missing, null or empty.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace vantle {

struct InstallRecord {
    QString path;  // never empty
};

// The record file's bytes to a record: absent for a missing, null or empty "path";
// throws FormatFailure or TypeFailure for anything else that is not a record.
std::optional<InstallRecord> parseInstallRecord(const QByteArray& bytes);
// The record file's bytes for these values.
QByteArray installRecordText(const QString& bundlePath, const QString& version, const QString& updatedAt);

}  // namespace vantle
