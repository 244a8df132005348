// Unpacks the downloaded archive with the system's archive tool and finds the
// application bundle in it.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

namespace vantle {

// Creates destDir with its parents when missing (contents kept), runs the archive tool
// to completion and gives destDir back. Throws ProcessFailure (the program actually
// run, its arguments, its standard error) on a non-zero exit; ProgramStartFailure when
// the tool cannot be started. Partial output stays for the caller to remove.
QCoro::Task<QString> extractZip(QString archivePath, QString destDir);

// The first folder whose path ends in ".app" in a depth-first listing that follows
// links (a folder before its contents); absent when there is none.
std::optional<QString> findAppBundle(const QString& dir);

namespace detail {
// The extraction command for this platform: program and arguments.
QStringList extractionCommand(const QString& archivePath, const QString& destDir);
}  // namespace detail

}  // namespace vantle
