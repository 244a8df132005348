// Rules a release obeys that the publisher enforces and the installer relies on: names
// that stay one path component, and the order of versions.
#pragma once

#include <QString>

namespace vantle {

// Not empty, no "/" or "\", no control character, not "." or "..": a name that stays one
// path component wherever it is used.
bool isPlainName(const QString& value);

// -1, 0 or 1. A version is a core, optionally followed by "-" and a pre-release. Cores
// compare component by component ("."-separated), as numbers where both components are
// numbers, else as text; a missing component counts as 0. With equal cores, a version
// with a pre-release comes before the one without (2.0.0-beta.1 < 2.0.0); two
// pre-releases compare identifier by identifier, numbers as numbers and before text,
// and a shorter run of equal identifiers first (beta < beta.1).
int compareVersions(const QString& a, const QString& b);

// Whether compareVersions orders version as its writer meant: numeric core components
// ("2", "2.0.1"), optionally "-" and a pre-release of dot-separated identifiers of
// letters, digits and "-" ("2.0.0-beta.1"). "v1.0.0" or "2.0 beta" compare as text.
bool isOrderedVersion(const QString& version);

}  // namespace vantle
