/*
 * Switches the app between two fixed palettes. The current one is a pointer to a function-local
 * static, so a switch swaps the pointer and emits one signal that all colour properties share.
 * load and setDark both go through _apply, but only setDark writes the preference.
 */
#include "theme.h"

#include "kit/async.h"

namespace kestro {

const Palette& Palette::light() {
  // The values are positional and must follow the field order of Palette; the fourth, 0xB8FFFFFF,
  // is card: white at 184/255, about 72 % opacity.
  static const Palette p{false,      0xFFF5F6FC, 0xFFE8E9FB, 0xB8FFFFFF, 0x80FFFFFF, 0x244F46E5, 0xFF0F172A,
                         0xFF64748B, 0xFF8A93A6, 0xFF4F46E5, 0xFF8B93FF, 0xFF312E81, 0xFFC7D2FE, 0xFFFFFFFF,
                         0xFF059669, 0xFFD97706, 0xFFDC2626, 0x594F46E5, 0x24312E81, 0xFFF7F7FD};
  return p;
}

const Palette& Palette::darkPalette() {
  static const Palette p{true,       0xFF06060A, 0xFF0F0D08, 0x0FFFFFFF, 0x09FFFFFF, 0x29F0CF7F, 0xFFF5F2EA,
                         0xFFA29D91, 0xFF8D887C, 0xFFE9C46F, 0xFFFFF1B8, 0xFFA8741F, 0xFFFFF6D6, 0xFF1A1200,
                         0xFF5EE69B, 0xFFFFD27A, 0xFFFF7B7B, 0x73F0CF7F, 0x80000000, 0xFF101014};
  return p;
}

Theme::Theme() : Theme(Deps{}) {}

Theme::Theme(Deps deps) : _d(deps) {}

Theme& Theme::I() {
  static Theme* theme = new Theme;  // never freed
  return *theme;
}

Prefs& Theme::prefs() const { return _d.prefs ? *_d.prefs : Prefs::I(); }

QString Theme::font() const { return QStringLiteral("Vazirmatn"); }

QCoro::Task<> Theme::load() {
  try {
    _apply(prefs().get(keys::theme) == QLatin1String("dark"));
  } catch (...) {
    // Light stays.
  }
  co_return;
}

void Theme::setDark(bool dark) {
  if (dark == darkMode()) return;
  _apply(dark);
  spawnQuiet(prefs().set(keys::theme, dark ? QStringLiteral("dark") : QStringLiteral("light")));
}

void Theme::_apply(bool dark) {
  const Palette* next = dark ? &Palette::darkPalette() : &Palette::light();
  // Each palette exists once, so equal addresses mean the same theme and no signal goes out.
  if (next == _p) return;
  _p = next;
  emit changed();
}

}  // namespace kestro
