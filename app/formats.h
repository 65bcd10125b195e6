#pragma once
// Amounts of data and speeds as the screens show them, in the current language's digits.
#include <QString>
#include <QtGlobal>

namespace kestro {

// Below 1 MiB: KiB without decimals + " KB"; from 1 GiB: GiB with two decimals + " GB";
// otherwise MiB with one decimal + " MB".
QString size(qint64 bytes);
// Below 1024: the number + " B/s"; from 1 MiB: MiB with one decimal + " MB/s"; otherwise KiB
// without decimals + " KB/s".
QString speed(qint64 bytesPerSecond);
// Gigabytes: without decimals from 100 on, else with one; a trailing ".0" is dropped.
QString gbText(double gb);

}  // namespace kestro
