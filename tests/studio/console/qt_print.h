// Readable Qt values in test failures.
#pragma once

#include <ostream>

#include <QString>
#include <QStringList>

// Prints Qt strings quoted in GoogleTest failures; being global, like QString, the overloads are
// found by argument-dependent lookup.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '"' << list.join("\", \"").toStdString() << '"';
}
