/*
 * Records up to 24 stack frames when an error is built, and later gets text or stack lines out of
 * an exception_ptr by rethrowing it. A null pointer gives an empty result.
 */
#include "kit/errors.h"

#include <execinfo.h>

namespace kestro {

namespace {
QStringList captureStack() {
  void* frames[24];
  const int n = backtrace(frames, 24);
  QStringList out;
  char** names = backtrace_symbols(frames, n);
  if (!names) return out;
  // Skip this helper and the KestroError constructor.
  for (int i = 2; i < n; ++i) out << QString::fromLocal8Bit(names[i]);
  // backtrace_symbols returns one malloc'd block, so a single free releases all the names.
  free(names);
  return out;
}
}  // namespace

// _utf8 is made from the member because the parameter has already been moved from; this needs
// _message to be declared first.
KestroError::KestroError(QString message)
    : _message(std::move(message)), _utf8(_message.toStdString()), _stack(captureStack()) {}

QString errorText(std::exception_ptr e) {
  if (!e) return {};
  try {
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
