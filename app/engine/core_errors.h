#pragma once
// Failures of a connection attempt. These are the only ones whose text reaches the user;
// the controller shows message() as it is.
#include "kit/errors.h"

namespace kestro {

// A start failed for a reason the user is told about (the message is already localized).
// `cause` says in plain technical words what was found (a path, a port, a process), for the
// log and the attempt's diagnostics; empty when the message says it all.
class CoreError : public KestroError {
 public:
  explicit CoreError(QString message, QString cause = {}) : KestroError(std::move(message)), _cause(std::move(cause)) {}
  const QString& cause() const { return _cause; }

 private:
  QString _cause;
};

// The tunnel came up but traffic did not pass through it.
class NoTrafficError : public CoreError {
 public:
  explicit NoTrafficError(QString message) : CoreError(std::move(message)) {}
};

// The attempt was superseded by a cancel or a newer start. Always "cancelled".
class Cancelled : public CoreError {
 public:
  Cancelled();
};

}  // namespace kestro
