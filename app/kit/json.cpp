#include "kit/json.h"

#include <QStringDecoder>
#include <string_view>

#include "os/json_depth.h"

namespace kestro {

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString out = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return out;
}

namespace {
std::string_view view(const QByteArray& bytes) { return {bytes.constData(), std::size_t(bytes.size())}; }
}  // namespace

bool jsonDepthOk(const QByteArray& bytes) { return jsonDepthWithin(view(bytes), kMaxJsonDepth); }

Json parseJson(const QByteArray& bytes) {
  if (!jsonDepthOk(bytes))
    throw JsonError(QStringLiteral("invalid JSON: nested deeper than %1 levels").arg(kMaxJsonDepth));
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(QStringLiteral("invalid JSON: ") + QString::fromUtf8(e.what()));
  }
}

Json parseJson(const QString& text) { return parseJson(text.toUtf8()); }

std::optional<Json> tryParseJson(const QByteArray& bytes) {
  if (!jsonDepthOk(bytes)) return std::nullopt;
  Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

QByteArray toJsonBytes(const Json& j, int indent) {
  const std::string s = j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  return QByteArray(s.data(), qsizetype(s.size()));
}

QString toJsonText(const Json& j, int indent) { return QString::fromUtf8(toJsonBytes(j, indent)); }

QString jsonText(const Json& j, const char* key, const QString& fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fallback;
  return fromStd(it->get<std::string>());
}

QString jsonFieldText(const Json& j, const char* key) {
  if (!j.is_object()) return QStringLiteral("null");
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return QStringLiteral("null");
  return it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump());
}

qint64 jsonInt(const Json& j, const char* key, qint64 fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (it->is_number_integer()) return it->get<qint64>();
  if (it->is_number_float()) return qint64(it->get<double>());
  return fallback;
}

bool jsonBool(const Json& j, const char* key, bool fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

QStringList jsonTextList(const Json& j, const char* key) {
  QStringList out;
  if (!j.is_object()) return out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out << fromStd(v.get<std::string>());
  return out;
}

}  // namespace kestro
