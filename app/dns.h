#pragma once
// The transport's own name resolution, for networks that block or poison the backend's
// names: the system resolver first (its unusable answers dropped), then the backend
// domains' fixed addresses, then DNS over HTTPS against several public endpoints at once.
#include <QHostAddress>
#include <QList>
#include <QString>
#include <map>
#include <qcoro/qcorotask.h>

#include "kit/clock.h"

namespace kestro {

// The operating system's resolver, IPv4 answers only. Tests replace it: the bogus filter
// rightly drops loopback answers, so a test's host can never come from here.
class SystemResolver {
 public:
  virtual ~SystemResolver() = default;
  // IPv4 addresses of the host; fails or returns empty when there are none.
  virtual QCoro::Task<QList<QHostAddress>> lookup(QString host) = 0;
  // The process resolver (QHostInfo).
  static SystemResolver& I();
};

class Dns {
 public:
  static constexpr qint64 kSystemTimeoutMs = 4'000;
  static constexpr qint64 kCacheMs = 1'200'000;
  static constexpr qint64 kDohStepMs = 6'000;     // connect, answer head, body: each
  static constexpr qint64 kDohOverallMs = 7'000;  // all endpoints together
  // A JSON answer for one name is a few hundred bytes; more is refused unread.
  static constexpr qint64 kDohMaxBody = 64 * 1024;

  struct Deps {
    SystemResolver& system = SystemResolver::I();
    Clock& clock = Clock::I();
  };

  Dns();
  explicit Dns(Deps deps);
  Dns(const Dns&) = delete;
  Dns& operator=(const Dns&) = delete;
  // The process resolver, whose cache lives for the run.
  static Dns& I();

  // Addresses of the host, possibly none; never fails.
  QCoro::Task<QList<QHostAddress>> resolve(QString host);
  // The host's A records by DNS over HTTPS: the first endpoint with a usable answer wins.
  QCoro::Task<QList<QHostAddress>> doh(QString host);
  // Addresses no public name should resolve to (private, loopback, link-local, multicast...).
  static bool bogus(const QHostAddress& address);
  // The fixed addresses of a backend domain (and its "www." form); none for other hosts.
  static QList<QHostAddress> fixedAddresses(const QString& host);

 private:
  struct Entry {
    QList<QHostAddress> addresses;
    qint64 expiresMs = 0;
  };
  Deps _d;
  std::map<QString, Entry> _cache;
};

}  // namespace kestro
