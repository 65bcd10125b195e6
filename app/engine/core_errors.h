#pragma once
// Failures of a connection attempt. These are the only ones whose text reaches the user;
// the controller shows message() as it is.
#include "kit/errors.h"

namespace kestro {

// A start failed for a reason the user is told about (the message is already localized).
class CoreError : public KestroError {
 public:
  using KestroError::KestroError;
};

// The tunnel came up but traffic did not pass through it.
class NoTrafficError : public CoreError {
 public:
  using CoreError::CoreError;
};

// The attempt was superseded by a cancel or a newer start. Always "cancelled".
class Cancelled : public CoreError {
 public:
  Cancelled();
};

}  // namespace kestro
