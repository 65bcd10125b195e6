#pragma once
// The latency label of a server: its text and how it is coloured.
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace kestro {

enum class PingLevel { None, Down, Good, Warn, Bad };

// None: not measured; below 0: did not answer; good below 300 ms, warning to 799 ms, bad from 800.
PingLevel pingLevel(std::optional<int> ms);
// "—", "Down" or "{ms} ms" in the language's digits.
QString pingText(std::optional<int> ms);

// The same rules for the views (PingChip.qml). It holds no state, so an instance of its own
// per engine does no harm.
class PingStyle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // "none", "down", "good", "warn" or "bad"; ms: a number, or undefined/null when not measured.
  Q_INVOKABLE QString level(const QVariant& ms) const;
  Q_INVOKABLE QString text(const QVariant& ms) const;
};

}  // namespace kestro
