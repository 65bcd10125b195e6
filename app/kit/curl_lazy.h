#pragma once
// libcurl is opened on the first request rather than at every start (Linux): see
// curl_lazy.cpp.
#include <QString>

namespace kestro {

// Why libcurl could not be opened; empty once it is open. Opens it on the first call.
QString curlLoadError();

}  // namespace kestro
