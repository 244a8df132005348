// Whether a published archive can be fetched the way installers fetch it: over HTTPS
// through its URL, verified against the system's trust, with the bytes the manifest names.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace vantle {
class Cancellation;
}

namespace vantle::publish {

// Absent when url gives exactly size bytes (when given) whose SHA-256 is sha256; else one
// line saying what went wrong (no answer, a status, other bytes). extraCaFile (empty:
// none) is trusted besides the system's authorities (a test server's). Reads at most
// size + 1 bytes.
std::optional<QString> fetchProblem(const QString& url, const QString& sha256, std::optional<std::int64_t> size,
                                    const QString& extraCaFile, const Cancellation* cancellation);

}  // namespace vantle::publish
