// What every HTTP transfer of the release tooling shares: verified TLS against the
// system's trust (and a test build's extra CA), the system's proxy, and the bounds that
// end a dead or stalled connection.
#pragma once

#include <QByteArray>
#include <QString>

namespace vantle::publish::detail {

// Sets them on a libcurl easy handle for a transfer to url; extraCaFile (empty: none)
// must outlive the transfer.
void useTransferSettings(void* curlEasy, const QString& url, const QByteArray* extraCaFile);

}  // namespace vantle::publish::detail
