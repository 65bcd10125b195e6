#pragma once
// Builds ZIP archives in memory for import tests and benchmarks.
#include <zip.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <cstdlib>
#include <cstring>

namespace kestro::test {

// An archive of (entry name, content) pairs, deflated at the fastest level; a name ending in "/" is a folder.
inline QByteArray makeZip(const QList<QPair<QString, QByteArray>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!z) std::abort();
  for (const auto& [name, content] : entries) {
    const QByteArray n = name.toUtf8();
    if (name.endsWith(QLatin1Char('/'))) {
      zip_dir_add(z, n.constData(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    void* copy = std::malloc(size_t(content.size()) + 1);
    std::memcpy(copy, content.constData(), size_t(content.size()));
    zip_source_t* s = zip_source_buffer(z, copy, zip_uint64_t(content.size()), 1);
    const zip_int64_t index = zip_file_add(z, n.constData(), s, ZIP_FL_ENC_UTF_8);
    if (index < 0) std::abort();
    zip_set_file_compression(z, zip_uint64_t(index), ZIP_CM_DEFLATE, 1);  // fast: tests pack big fillers
  }
  if (zip_close(z) != 0) std::abort();
  QByteArray out;
  zip_stat_t st;
  zip_source_stat(buffer, &st);
  out.resize(qsizetype(st.size));
  zip_source_open(buffer);
  zip_source_read(buffer, out.data(), st.size);
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

}  // namespace kestro::test
