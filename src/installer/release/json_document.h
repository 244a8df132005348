// The one reader of JSON documents that come from outside (the release manifest, the
// install record): strict UTF-8, then a JSON object, key order kept.
#pragma once

#include <QByteArray>
#include <nlohmann/json.hpp>

namespace vantle {

using Json = nlohmann::ordered_json;

// Throws FormatFailure for bytes that are not UTF-8 or text that is not JSON, and
// TypeFailure "<what> must be a JSON object" for any other document.
Json parseJsonObject(const QByteArray& bytes, const char* what);

}  // namespace vantle
