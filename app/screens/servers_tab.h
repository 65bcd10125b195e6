#pragma once
// The servers screen's category tab, shared by every servers screen of the run (the home tab,
// the sheet) and the home categories bar: the category chosen last, and the preference
// `servers_cat` that keeps it for the next run.
#include <QObject>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

#include "kit/prefs.h"

namespace kestro {

class ServersTab : public QObject {
  Q_OBJECT
  // Empty: none chosen in this run.
  Q_PROPERTY(QString tab READ tabText NOTIFY tabChanged)

 public:
  struct Deps {
    Prefs& prefs = Prefs::I();
  };

  ServersTab();
  explicit ServersTab(Deps deps);
  // The process tab, created on first use and never freed.
  static ServersTab& I();

  const std::optional<QString>& tab() const { return _tab; }
  QString tabText() const { return _tab.value_or(QString()); }
  // The tab for this run only (an import shows its category).
  void set(std::optional<QString> tab);
  // A tab chosen by the user: for this run and remembered as `servers_cat` (a failed write is
  // ignored).
  void pick(const QString& category);
  // What `servers_cat` holds; none when nothing was picked yet.
  std::optional<QString> saved() const;

 signals:
  void tabChanged();

 private:
  Deps _d;
  std::optional<QString> _tab;
};

}  // namespace kestro
