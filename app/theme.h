#pragma once
// The app's two palettes, the current choice and its persistence. The views read the colours
// of the current palette as properties; a change of theme changes them all at once.
#include <QColor>
#include <QObject>
#include <qcoro/qcorotask.h>

#include "kit/prefs.h"

namespace kestro {

// One palette: the dark flag and 21 colours (ARGB).
struct Palette {
  bool dark;
  QRgb bg, bg2, card, card2, line, text, muted, dim, acc, acc2, acc3, hi, on, ok, amber, red, glow, shadow, sheet;

  static const Palette& light();
  static const Palette& darkPalette();
};

// QML reaches the process theme as the singleton KS (screens/qml_types.h).
class Theme : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool darkMode READ darkMode NOTIFY changed)
  Q_PROPERTY(QColor bg READ bg NOTIFY changed)
  Q_PROPERTY(QColor bg2 READ bg2 NOTIFY changed)
  Q_PROPERTY(QColor card READ card NOTIFY changed)
  Q_PROPERTY(QColor card2 READ card2 NOTIFY changed)
  Q_PROPERTY(QColor line READ line NOTIFY changed)
  Q_PROPERTY(QColor text READ text NOTIFY changed)
  Q_PROPERTY(QColor muted READ muted NOTIFY changed)
  Q_PROPERTY(QColor dim READ dim NOTIFY changed)
  Q_PROPERTY(QColor acc READ acc NOTIFY changed)
  Q_PROPERTY(QColor acc2 READ acc2 NOTIFY changed)
  Q_PROPERTY(QColor acc3 READ acc3 NOTIFY changed)
  Q_PROPERTY(QColor hi READ hi NOTIFY changed)
  Q_PROPERTY(QColor on READ on NOTIFY changed)
  Q_PROPERTY(QColor ok READ ok NOTIFY changed)
  Q_PROPERTY(QColor amber READ amber NOTIFY changed)
  Q_PROPERTY(QColor red READ red NOTIFY changed)
  Q_PROPERTY(QColor glow READ glow NOTIFY changed)
  Q_PROPERTY(QColor shadow READ shadow NOTIFY changed)
  Q_PROPERTY(QColor sheet READ sheet NOTIFY changed)
  // The pull cord: gold in the dark theme, the accent in the light one.
  Q_PROPERTY(QColor cord READ cord NOTIFY changed)
  // The family of every text.
  Q_PROPERTY(QString font READ font CONSTANT)
  // The desktop asks for less motion: loops and reveals are left out.
  Q_PROPERTY(bool reducedMotion READ reducedMotion CONSTANT)

 public:
  struct Deps {
    // Where the choice is stored; none: the process store, reached only when first needed.
    Prefs* prefs = nullptr;
  };

  Theme();
  explicit Theme(Deps deps);
  // The process theme, created on first use and never freed; QML reaches it as KS.
  static Theme& I();

  const Palette& p() const { return *_p; }
  bool darkMode() const { return _p->dark; }

  // Applies the stored theme: dark when it says "dark", else light. Never fails.
  QCoro::Task<> load();
  // Switches the palette (nothing when it is the current one), then stores the choice; a
  // failure to store is swallowed.
  Q_INVOKABLE void setDark(bool dark);

  QColor bg() const { return QColor::fromRgba(_p->bg); }
  QColor bg2() const { return QColor::fromRgba(_p->bg2); }
  QColor card() const { return QColor::fromRgba(_p->card); }
  QColor card2() const { return QColor::fromRgba(_p->card2); }
  QColor line() const { return QColor::fromRgba(_p->line); }
  QColor text() const { return QColor::fromRgba(_p->text); }
  QColor muted() const { return QColor::fromRgba(_p->muted); }
  QColor dim() const { return QColor::fromRgba(_p->dim); }
  QColor acc() const { return QColor::fromRgba(_p->acc); }
  QColor acc2() const { return QColor::fromRgba(_p->acc2); }
  QColor acc3() const { return QColor::fromRgba(_p->acc3); }
  QColor hi() const { return QColor::fromRgba(_p->hi); }
  QColor on() const { return QColor::fromRgba(_p->on); }
  QColor ok() const { return QColor::fromRgba(_p->ok); }
  QColor amber() const { return QColor::fromRgba(_p->amber); }
  QColor red() const { return QColor::fromRgba(_p->red); }
  QColor glow() const { return QColor::fromRgba(_p->glow); }
  QColor shadow() const { return QColor::fromRgba(_p->shadow); }
  QColor sheet() const { return QColor::fromRgba(_p->sheet); }
  QColor cord() const { return _p->dark ? QColor::fromRgba(0xFFE3B75A) : acc(); }
  QString font() const;
  bool reducedMotion() const;

 signals:
  void changed();

 private:
  void _apply(bool dark);
  Prefs& prefs() const;

  Deps _d;
  const Palette* _p = &Palette::light();
};

}  // namespace kestro
