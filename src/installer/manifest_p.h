// Internals of the manifest fetch, for its tests: the request against any base URL.
#pragma once

#include <QCoroTask>
#include <QString>
#include <cstdint>

#include "installer/manifest.h"

namespace vantle::detail {

QString manifestUrl(const QString& baseUrl, std::int64_t epochMillis);
QCoro::Task<AppManifest> fetchManifestFrom(QString baseUrl, const Cancellation* cancellation = nullptr);

}  // namespace vantle::detail
