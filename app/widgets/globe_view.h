#pragma once
// The globe on screen: a painted item that turns while it is seen. The ticker runs only while
// the item and its window are visible, the application is in the foreground and motion is
// allowed, and not once the globe has come to rest on the country it is connected to; with
// reduced motion the globe is drawn where the motion would have come to rest.
#include <QElapsedTimer>
#include <QQuickPaintedItem>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "widgets/globe.h"

namespace kestro {

class GlobeView : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool connected READ connected WRITE setConnected NOTIFY inputsChanged)
  Q_PROPERTY(bool connecting READ connecting WRITE setConnecting NOTIFY inputsChanged)
  // ISO 3166-1 alpha-2 code of the exit (or of the server's flag); empty for none.
  Q_PROPERTY(QString countryCode READ countryCode WRITE setCountryCode NOTIFY inputsChanged)
  // The dark palette's line colour.
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
  // False under reduced motion: no spin, no pulse, no ripple.
  Q_PROPERTY(bool animated READ animated WRITE setAnimated NOTIFY animatedChanged)
  // The ticker runs (read by tests and the benchmark).
  Q_PROPERTY(bool ticking READ ticking NOTIFY tickingChanged)

 public:
  explicit GlobeView(QQuickItem* parent = nullptr);

  bool connected() const { return _connected; }
  void setConnected(bool on);
  bool connecting() const { return _connecting; }
  void setConnecting(bool on);
  QString countryCode() const { return _cc; }
  void setCountryCode(const QString& cc);
  bool dark() const { return _dark; }
  void setDark(bool on);
  bool animated() const { return _animated; }
  void setAnimated(bool on);
  bool ticking() const { return _timer.isActive(); }

  const globe::Frame& frame() const { return _frame; }
  // The ripple a tap starts.
  Q_INVOKABLE void ripple();

  void paint(QPainter* painter) override;

 signals:
  void inputsChanged();
  void darkChanged();
  void animatedChanged();
  void tickingChanged();

 protected:
  void componentComplete() override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void inputs();
  void tick();
  void updateTicker();
  bool shown() const;

  bool _connected = false, _connecting = false, _dark = false, _animated = true;
  bool _complete = false;
  QString _cc;
  globe::Frame _frame;
  globe::Painter _painter;
  QTimer _timer;
  QElapsedTimer _since;  // invalid: the next tick's Δ is 0
  QMetaObject::Connection _windowVisibility;
};

}  // namespace kestro
