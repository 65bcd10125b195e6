/*
 * Gives a superseded attempt its fixed text, "cancelled", which is not localized.
 */
#include "engine/core_errors.h"

namespace kestro {

Cancelled::Cancelled() : CoreError(QStringLiteral("cancelled")) {}

}  // namespace kestro
