// Reading back what the account code writes: a file's bytes, its JSON and
// its mode; and a small picture to cache.
#pragma once

#include <json/reader.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QString>

namespace accounttest {

inline QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline Json::Value Parse(const QByteArray& text) {
  Json::Value v;
  Json::Reader().parse(text.toStdString(), v);
  return v;
}

inline Json::Value ReadJson(const QString& path) { return Parse(ReadAll(path)); }

inline int Mode(const QString& path) {
  struct stat st {};
  return stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

inline QByteArray Png(Qt::GlobalColor colour = Qt::red) {
  QImage image(4, 4, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

}  // namespace accounttest
