/*
 * Gives QML the language table of Lang and passes codeChanged on as changed, so bindings to the
 * flag are read again.
 */
#include "widgets/languages.h"

#include <QQmlEngine>
#include <QVariantMap>

namespace kestro {

Languages::Languages(Lang& lang) : _lang(lang) { connect(&lang, &Lang::codeChanged, this, &Languages::changed); }

Languages* Languages::create(QQmlEngine*, QJSEngine*) {
  static Languages* languages = new Languages(Lang::I());  // never freed
  // Without this the QML engine could take ownership and delete an object that the static pointer
  // still hands out.
  QQmlEngine::setObjectOwnership(languages, QQmlEngine::CppOwnership);
  return languages;
}

QString Languages::flag() const {
  for (const LangInfo& l : Lang::languages())
    if (l.code == _lang.code()) return l.flag.toString();
  // No entry has the current code: the flag is empty.
  return {};
}

QVariantList Languages::list() const {
  QVariantList out;
  for (const LangInfo& l : Lang::languages())
    out << QVariantMap{{QStringLiteral("code"), l.code.toString()},
                       {QStringLiteral("flag"), l.flag.toString()},
                       {QStringLiteral("name"), l.nativeName.toString()}};
  return out;
}

}  // namespace kestro
