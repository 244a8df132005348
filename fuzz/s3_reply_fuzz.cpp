// A reply of an S3 store (a listing, an upload's id, an error), read as the publisher reads it.
#include <cstddef>
#include <cstdint>

#include "publish/s3_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray xml(reinterpret_cast<const char*>(data), qsizetype(size));
    (void)vantle::publish::xmlValues(xml, QStringLiteral("Key"));
    (void)vantle::publish::xmlValues(xml, QStringLiteral("UploadId"));
    vantle::publish::S3Response response;
    response.body = xml;
    (void)response.errorCode();
    (void)response.errorMessage();
    return 0;
}
