#pragma once
// JSON keeps key order (core configurations and stored records depend on it).
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

#include "kit/errors.h"

namespace kestro {

using Json = nlohmann::ordered_json;

class JsonError : public KestroError {
 public:
  using KestroError::KestroError;
};

// Strict UTF-8: nullopt on any malformed sequence (no silent replacement characters).
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);

// Every JSON read from disk or the network goes through these. Text that nests deeper than
// kMaxJsonDepth (os/json_depth.h) is refused before it is parsed.
bool jsonDepthOk(const QByteArray& bytes);
// Parses JSON text; throws JsonError with the parser's reason on bad input.
Json parseJson(const QByteArray& bytes);
Json parseJson(const QString& text);
// nullopt instead of an exception (caches that "read as absent" when broken).
std::optional<Json> tryParseJson(const QByteArray& bytes);
// The same, read from the text's own UTF-16 characters (a large text is not converted first).
std::optional<Json> tryParseJson(const QString& text);

QByteArray toJsonBytes(const Json& j, int indent = -1);
QString toJsonText(const Json& j, int indent = -1);
// The compact text as a QString, written piece by piece so that its UTF-8 form is never held
// whole (a stored list of 16 MiB); utf8Size receives that form's length in bytes.
QString toJsonText(const Json& j, qint64* utf8Size);

inline std::string toStd(const QString& s) { return s.toStdString(); }
inline QString fromStd(const std::string& s) { return QString::fromStdString(s); }

// Field readers that tolerate absent keys and wrong types.
QString jsonText(const Json& j, const char* key, const QString& fallback = {});
qint64 jsonInt(const Json& j, const char* key, qint64 fallback = 0);
bool jsonBool(const Json& j, const char* key, bool fallback = false);
QStringList jsonTextList(const Json& j, const char* key);
// A field as text for comparing records: strings as they are, other values as JSON, "null"
// when absent or null.
QString jsonFieldText(const Json& j, const char* key);

}  // namespace kestro
