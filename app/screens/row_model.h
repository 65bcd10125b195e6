#pragma once
// A list model of plain rows, each with a key that names it across rebuilds. The screens
// rebuild their rows whole from what they show and hand them to sync(), which brings the
// model there one row at a time: rows that went are removed, new ones inserted, moved ones
// moved and changed ones changed, so a view redraws only what differs.
#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>
#include <algorithm>

namespace kestro {

// Row: a value with a unique QString `key` and operator==.
template <class Row>
class RowModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(_rows.size()); }
  const QList<Row>& rows() const { return _rows; }

  void sync(const QList<Row>& target) {
    QHash<QString, int> wanted;
    wanted.reserve(target.size());
    for (int i = 0; i < target.size(); ++i) wanted.insert(target[i].key, i);
    for (int i = int(_rows.size()) - 1; i >= 0; --i) {
      if (wanted.contains(_rows[i].key)) continue;
      beginRemoveRows({}, i, i);
      _rows.removeAt(i);
      endRemoveRows();
    }
    for (int i = 0; i < target.size(); ++i) {
      const Row& want = target[i];
      if (i < _rows.size() && _rows[i].key != want.key) {
        const int belongs = wanted.value(_rows[i].key);
        if (belongs > i && i + 1 < _rows.size() && _rows[i + 1].key == want.key) {
          // The row here sank further down: one move takes it there.
          const int to = std::min(belongs, int(_rows.size()) - 1);
          beginMoveRows({}, i, i, {}, to + 1);
          _rows.move(i, to);
          endMoveRows();
        } else {
          for (int j = i + 1; j < _rows.size(); ++j) {
            if (_rows[j].key != want.key) continue;
            beginMoveRows({}, j, j, {}, i);
            _rows.move(j, i);
            endMoveRows();
            break;
          }
        }
      }
      if (i < _rows.size() && _rows[i].key == want.key) {
        if (!(_rows[i] == want)) {
          _rows[i] = want;
          emit dataChanged(index(i), index(i));
        }
        continue;
      }
      beginInsertRows({}, i, i);
      _rows.insert(i, want);
      endInsertRows();
    }
  }

 protected:
  QList<Row> _rows;
};

}  // namespace kestro
