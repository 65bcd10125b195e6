// Build step: the product icon in the sizes desktops ask for, from app/assets/kestro.svg.
// Writes kestro-N.png for each size, kestro.png (256 px) and tray.ico (PNG-compressed
// entries of 16 to 256 px, as Windows Vista and later read them).
// Usage: kestro-make-icons SVG OUTDIR
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>
#include <cstdio>

namespace {

QImage render(QSvgRenderer& svg, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  svg.render(&p);
  return image;
}

QByteArray png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

template <class T>
void put(QByteArray& out, T value) {
  const T le = qToLittleEndian(value);
  out.append(reinterpret_cast<const char*>(&le), sizeof le);
}

// ICONDIR, one ICONDIRENTRY per image, then the images. A width or height of 256 is written 0.
QByteArray ico(const QList<QByteArray>& pngs, const QList<int>& sizes) {
  QByteArray out;
  put<quint16>(out, 0);
  put<quint16>(out, 1);
  put<quint16>(out, quint16(pngs.size()));
  quint32 offset = quint32(6 + 16 * pngs.size());
  for (qsizetype i = 0; i < pngs.size(); ++i) {
    const quint8 side = sizes[i] >= 256 ? 0 : quint8(sizes[i]);
    put<quint8>(out, side);
    put<quint8>(out, side);
    put<quint8>(out, 0);  // no palette
    put<quint8>(out, 0);
    put<quint16>(out, 1);   // colour planes
    put<quint16>(out, 32);  // bits per pixel
    put<quint32>(out, quint32(pngs[i].size()));
    put<quint32>(out, offset);
    offset += quint32(pngs[i].size());
  }
  for (const QByteArray& p : pngs) out += p;
  return out;
}

bool write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kestro-make-icons SVG OUTDIR\n");
    return 2;
  }
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid()) {
    std::fprintf(stderr, "kestro-make-icons: %s is not a usable SVG\n", argv[1]);
    return 1;
  }
  const QDir out(QString::fromLocal8Bit(argv[2]));
  if (!out.mkpath(QStringLiteral("."))) return 1;
  const QList<int> pngSizes = {16, 24, 32, 48, 64, 128, 256};
  for (int size : pngSizes)
    if (!write(out.filePath(QStringLiteral("kestro-%1.png").arg(size)), png(render(svg, size)))) return 1;
  if (!write(out.filePath(QStringLiteral("kestro.png")), png(render(svg, 256)))) return 1;
  const QList<int> icoSizes = {16, 20, 24, 32, 40, 48, 64, 256};
  QList<QByteArray> images;
  for (int size : icoSizes) images << png(render(svg, size));
  return write(out.filePath(QStringLiteral("tray.ico")), ico(images, icoSizes)) ? 0 : 1;
}
