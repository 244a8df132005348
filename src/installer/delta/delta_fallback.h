// Why an update by delta gives way to the whole archive. Not a failure: the run goes on
// with the archive, and says why in the log.
#pragma once

#include <QString>
#include <exception>
#include <string>

namespace vantle {

// The reason as a number that never changes meaning: append new ones at the end only;
// never renumber, reuse or remove one.
enum class DeltaFallbackReason : int {
    none = 0,                    // the delta was not tried, or did not fall back
    noIndex = 1,                 // the manifest names no file index
    noIndexDigest = 2,           // the manifest gives no SHA-256 for the index
    noArchiveDigest = 3,         // the manifest gives no SHA-256 or size for the archive
    indexNotSigned = 4,          // a keyed build and no valid signatureV3
    indexStatus = 5,             // the index request was answered with a status other than 200
    indexTooLarge = 6,           // the index passed its limit
    indexDigestMismatch = 7,     // the index's SHA-256 differs from the manifest's
    indexMalformed = 8,          // the index does not parse
    indexOfAnotherArchive = 9,   // the index names another archive's digest or length
    indexEmpty = 10,             // the index lists nothing
    indexEntryUnusable = 11,     // an entry the delta cannot write as the extraction would
    littleGain = 12,             // the ranges and the index would be more than half the archive
    wholeAnswer = 13,            // the server answered a range with the whole object (200)
    rangeStatus = 14,            // a range was answered with another status than 206
    rangeMismatch = 15,          // a range's Content-Range is not the one asked
    rangeTooLong = 16,           // a range's body runs past its length
    rangeShort = 17,             // a range's body ends short of its length
    fetchedDigestMismatch = 18,  // an entry fetched by range does not have the index's SHA-256
    installedChanged = 19,       // an installed file changed while it was copied
    treeDiffers = 20,            // the staged tree differs from the index
    failure = 21,                // a transfer or the disk failed before the tree was staged
    installedProtected = 22,     // the system refused to let an installed file be taken (EPERM: a flag such as uchg)
};

class DeltaFallback : public std::exception {
public:
    DeltaFallback(DeltaFallbackReason reason, QString text)
        : reason_(reason), text_(std::move(text)), what_(text_.toStdString()) {}
    DeltaFallbackReason reason() const { return reason_; }
    // The reason in the log's words.
    const QString& text() const { return text_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    DeltaFallbackReason reason_;
    QString text_;
    std::string what_;
};

}  // namespace vantle
