// Holds the tool's skin: our style sheet, applied to the plug-in's own forms
// only, never to the host's application.
#pragma once

#include <QString>
#include <QWidget>

namespace tessaro {

class TfrmLoadSkins : public QWidget {
  Q_OBJECT
 public:
  explicit TfrmLoadSkins(QWidget* parent);
  bool Active() const { return m_active; }
  void SetActive(bool on) { m_active = on; }
  const QString& StyleSheet() const { return m_styleSheet; }
  // Sets the skin on one of the plug-in's top widgets while active.
  void Apply(QWidget* form) const;

 private:
  QString m_skinFolder;
  QString m_skinName;
  QString m_styleSheet;
  bool m_active = false;
};

}  // namespace tessaro
