#pragma once
// A failure the backend answered with: its error text, the HTTP status, whether the answer
// ended the sign-in, and whether it asks for the two-step code.
#include "kit/errors.h"

namespace kestro {

class ApiError : public KestroError {
 public:
  ApiError(QString error, int status, bool signedOut = false, bool totp = false)
      : KestroError(error), error(std::move(error)), status(status), signedOut(signedOut), totp(totp) {}

  QString error;
  int status;
  bool signedOut;
  bool totp;
};

}  // namespace kestro
