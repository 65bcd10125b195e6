#pragma once
// The system resolver as a test scripts it: fixed answers per name, or no answer ever.
#include <QHash>
#include <QHostAddress>
#include <QStringList>

#include "dns.h"
#include "kit/async.h"

namespace kestro::test {

class FakeResolver final : public SystemResolver {
 public:
  QHash<QString, QStringList> answers;  // a name missing here: anyName
  QStringList anyName;
  bool stall = false;                   // never answer
  QStringList asked;

  QCoro::Task<QList<QHostAddress>> lookup(QString host) override {
    asked << host;
    if (stall) {
      Deferred<QList<QHostAddress>> never;
      co_return co_await never;
    }
    QList<QHostAddress> out;
    for (const QString& a : answers.value(host, anyName)) out << QHostAddress(a);
    co_return out;
  }
};

}  // namespace kestro::test
