/*
 * Turns bytes into a JSON object by a UTF-8 check, a parse and a type check, in that order, with
 * the JSON library's own exceptions passed on as FormatFailure.
 */
#include "release/json_document.h"

#include "shared/failures.h"
#include "shared/text.h"

namespace vantle {

Json parseJsonObject(const QByteArray& bytes, const char* what) {
    if (!isValidUtf8(bytes)) throw FormatFailure(QStringLiteral("malformed UTF-8"));
    Json document;
    try {
        document = Json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const Json::exception& error) {
        throw FormatFailure(QString::fromUtf8(error.what()));
    }
    if (!document.is_object()) throw TypeFailure(QStringLiteral("%1 must be a JSON object").arg(QLatin1String(what)));
    return document;
}

}  // namespace vantle
