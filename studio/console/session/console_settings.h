// The start's settings as the user chose them: where a start goes (live,
// local file), picture type, quality, cursor capture, the two folders, the
// version check switch and the floating camera window's choice. The settings
// dialog and the camera window edit it, the start reads it, Option.json
// keeps it between runs (the start writes it there).
#pragma once

#include <QObject>
#include <QSize>
#include <QString>

#include "studio/console/session/start_flow.h"

namespace console {

struct OptionSettings;

class ConsoleSettings : public QObject {
  Q_OBJECT
 public:
  explicit ConsoleSettings(QObject* parent = nullptr) : QObject(parent) { m_r.liveChecked = true; }

  // Where a start goes.
  bool Live() const { return m_r.liveChecked; }
  bool Record() const { return m_r.recordChecked; }
  // The picture type (LiveModel) and the quality (0 high, 1 standard, 2 normal).
  int Mode() const { return m_r.liveModel; }
  int Quality() const { return m_r.liveLevel; }
  // Cursor capture, the two folders, the version check at start-up.
  bool Mouse() const { return m_r.mouse; }
  QString VideoDir() const { return m_r.videoDir; }
  QString PictureDir() const { return m_r.pictureDir; }
  bool Update() const { return m_r.update; }

  void SetLive(bool on) { Set(m_r.liveChecked, on); }
  void SetRecord(bool on) { Set(m_r.recordChecked, on); }
  void SetMode(int mode) { Set(m_r.liveModel, mode); }
  void SetQuality(int level) { Set(m_r.liveLevel, level); }
  void SetMouse(bool on) { Set(m_r.mouse, on); }
  void SetVideoDir(const QString& dir) { Set(m_r.videoDir, dir); }
  void SetPictureDir(const QString& dir) { Set(m_r.pictureDir, dir); }
  void SetUpdate(bool on) { Set(m_r.update, on); }
  // The floating camera window: the camera and size picked in its lists (0
  // while a list is empty) and the window's size.
  void SetCameraChoice(int index, int size, QSize window);
  // The first monitor's size in device pixels (Education's picture size).
  void SetFirstScreen(QSize size) { m_r.firstScreen = size; }

  // Neither box ticked: a start goes live.
  void EnsureDestination() {
    if (!Live() && !Record()) SetLive(true);
  }

  // What Option.json held, as a run begins: live ticked, the rest as stored
  // (mode: the stored one, already checked by the caller).
  void Load(const OptionSettings& stored, int mode);

  // The request's settings part (mode, quality, camera, cursor, folders,
  // destinations); the account's part, whether the camera window is shown
  // and the time are the session's.
  StartRequest Request() const { return m_r; }

 signals:
  // Any value changed: the views show the model again.
  void changed();

 private:
  template <typename T>
  void Set(T& field, const T& value) {
    if (field == value) return;
    field = value;
    emit changed();
  }

  StartRequest m_r;  // only its settings part is used
};

}  // namespace console
