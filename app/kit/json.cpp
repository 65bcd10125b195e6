/*
 * Turns bytes and text into Json values and back, and reads single fields with a fallback for
 * absent or wrongly typed ones. Parsing checks the nesting depth first and then runs nlohmann's
 * parser; the two families differ in whether bad input ends as a JsonError or as nullopt. Output
 * goes through one dump that replaces malformed UTF-8, except in the overload that reports a size,
 * which streams first and keeps that dump as its second try.
 */
#include "kit/json.h"

#include <QStringDecoder>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "os/json_depth.h"

namespace kestro {

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString out = decoder.decode(bytes);
  // Stateless makes a sequence cut off at the end an error. The decoding itself runs when the
  // result becomes a QString, so the error flag means something only after that line.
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
    // The exception class is shared by nlohmann's plain and ordered variants, so this catch also
    // covers Json, the ordered one.
    throw JsonError(QStringLiteral("invalid JSON: ") + QString::fromUtf8(e.what()));
  }
}

Json parseJson(const QString& text) { return parseJson(text.toUtf8()); }

std::optional<Json> tryParseJson(const QByteArray& bytes) {
  if (!jsonDepthOk(bytes)) return std::nullopt;
  Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off a syntax error gives a discarded value. The text "null" is valid JSON and
  // comes back as a null Json, not as nullopt.
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<Json> tryParseJson(const QString& text) {
  const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
  if (!jsonDepthWithin(std::u16string_view(units, std::size_t(text.size())), kMaxJsonDepth)) return std::nullopt;
  Json j = Json::parse(units, units + text.size(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

QByteArray toJsonBytes(const Json& j, int indent) {
  // The replace handler writes U+FFFD for bytes that are not UTF-8, where the default one throws.
  // An indent of -1 gives the compact form.
  const std::string s = j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  return QByteArray(s.data(), qsizetype(s.size()));
}

QString toJsonText(const Json& j, int indent) { return QString::fromUtf8(toJsonBytes(j, indent)); }

namespace {
// Takes the serializer's UTF-8 output a piece at a time, counts it and appends it to a QString.
class Utf16Sink final : public std::streambuf {
 public:
  explicit Utf16Sink(QString* out) : _out(out) { setp(_buf, _buf + sizeof _buf); }
  qint64 bytes() const { return _bytes + (pptr() - pbase()); }
  void flushAll() { drain(); }

 protected:
  // Runs when the buffer is full: drain empties it, so c fits at its start. An eof argument asks
  // for the drain alone, and not_eof turns it into a success value.
  int_type overflow(int_type c) override {
    drain();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    drain();
    return 0;
  }

 private:
  void drain() {
    const qsizetype n = pptr() - pbase();
    if (n == 0) return;
    const qsizetype at = _out->size();
    // requiredSpace is an upper bound, so the string grows by it and is then cut to what was
    // written. The decoder remembers a character split between two pieces and completes it in the
    // next drain.
    _out->resize(at + _decoder.requiredSpace(n));
    QChar* end = _decoder.appendToBuffer(_out->data() + at, QByteArrayView(pbase(), n));
    _out->resize(end - _out->constData());
    _bytes += n;
    setp(_buf, _buf + sizeof _buf);
  }
  QString* _out;
  QStringDecoder _decoder{QStringDecoder::Utf8};
  char _buf[64 * 1024];
  qint64 _bytes = 0;
};

}  // namespace

QString toJsonText(const Json& j, qint64* utf8Size) {
  QString out;
  try {
    Utf16Sink sink(&out);
    std::ostream stream(&sink);
    stream << j;
    // Neither the output operator nor the stream's destructor flushes, so without this the last
    // partly filled buffer would be missing.
    sink.flushAll();
    if (utf8Size) *utf8Size = sink.bytes();
    return out;
  } catch (const nlohmann::json::type_error&) {
    // Text that is not UTF-8: the dump that replaces it, whole.
    const QByteArray bytes = toJsonBytes(j);
    // The size counts the replacements: a stray byte 0xFF has become the three bytes of U+FFFD.
    if (utf8Size) *utf8Size = bytes.size();
    return QString::fromUtf8(bytes);
  }
}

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
  // The string "5" and the number 5 both give 5 and so compare as equal.
  return it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump());
}

qint64 jsonInt(const Json& j, const char* key, qint64 fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (it->is_number_integer()) return it->get<qint64>();
  // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (it->is_number_float()) return qint64(it->get<double>());
  return fallback;
}

bool jsonBool(const Json& j, const char* key, bool fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// Elements that are not strings are skipped, so positions can shift: ["a", 1, "b"] gives a and b.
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
