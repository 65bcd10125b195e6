/*
 * Records raw return addresses when an error is built and symbolises them only on request; the
 * free functions rethrow a stored exception to learn its type.
 */
#include "kit/errors.h"

#include <execinfo.h>

namespace kestro {

namespace {
constexpr int kOwnFrames = 1;  // this constructor
}  // namespace

// Only the return addresses: symbolising them costs a millisecond, and most errors are caught
// and never logged.
KestroError::KestroError(QString message) : _message(std::move(message)), _utf8(_message.toStdString()) {
  _depth = backtrace(_frames.data(), int(_frames.size()));
}

QStringList KestroError::stack() const {
  QStringList out;
  // A depth of 5 skips frame 0 and yields four lines; 0 or 1 yields none.
  if (_depth <= kOwnFrames) return out;
  char** names = backtrace_symbols(_frames.data() + kOwnFrames, _depth - kOwnFrames);
  if (!names) return out;
  for (int i = 0; i < _depth - kOwnFrames; ++i) out << QString::fromLocal8Bit(names[i]);
  // The array and its strings are one malloc block, so the names are copied first and freed once.
  free(names);
  return out;
}

QString errorText(std::exception_ptr e) {
  if (!e) return {};
  try {
    // KestroError is caught before its base std::exception, which would otherwise match first.
    std::rethrow_exception(e);
  } catch (const KestroError& k) {
    return k.message();
  } catch (const std::exception& s) {
    return QString::fromUtf8(s.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

QStringList errorStack(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const KestroError& k) {
    return k.stack();
  } catch (...) {
    return {};
  }
}

}  // namespace kestro
