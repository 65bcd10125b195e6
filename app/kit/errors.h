#pragma once
// Base of every error type the app raises. It remembers where it was raised so the
// uncaught-error hook can log a short stack.
#include <QString>
#include <QStringList>
#include <array>
#include <exception>
#include <string>

namespace kestro {

class KestroError : public std::exception {
 public:
  explicit KestroError(QString message);
  const char* what() const noexcept override { return _utf8.c_str(); }
  const QString& message() const { return _message; }
  // The frames captured at construction, innermost first, symbolised now: most errors are
  // caught and never logged, so they only keep the raw addresses.
  QStringList stack() const;

 private:
  QString _message;
  std::string _utf8;
  std::array<void*, 24> _frames{};
  int _depth = 0;
};

// "bounded by N s" ran out.
class TimeoutError : public KestroError {
 public:
  using KestroError::KestroError;
};

// Text of any exception, for logs and user messages.
QString errorText(std::exception_ptr e);
// Stack lines of an exception when it is one of ours; empty otherwise.
QStringList errorStack(std::exception_ptr e);

}  // namespace kestro
