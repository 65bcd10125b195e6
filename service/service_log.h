#pragma once
// The service's own log: time-stamped lines on standard error (the journal on Linux) and,
// once a file is set, appended to it.
#include <QString>

namespace kestro {

void slog(const QString& text);
// Also append to this file from now on (kept under 1 MiB: a larger one starts over).
void setServiceLogFile(const QString& path);

}  // namespace kestro
