#pragma once
// The observable convention: a Q_PROPERTY with a NOTIFY signal whose setter emits only when
// the value changed. Records and lists are held by shared pointer, and a new object counts
// as a change even when its contents are equal.
//
//   Q_PROPERTY(QString code READ code NOTIFY codeChanged)
//   void setCode(const QString& v) { if (assignChanged(_code, v)) emit codeChanged(); }
#include <memory>
#include <utility>

namespace kestro {

template <class T>
bool assignChanged(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

// Identity, not contents, decides for records and lists.
template <class T>
bool assignChanged(std::shared_ptr<T>& field, std::shared_ptr<T> value) {
  if (field.get() == value.get()) return false;
  field = std::move(value);
  return true;
}

}  // namespace kestro
