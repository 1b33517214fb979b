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
  // The floating camera window: its switch, the camera and size picked in
  // its lists (0 while a list is empty) and its size.
  struct Camera {
    bool shown = false;
    int index = 0;
    int size = 0;
    QSize window;
    bool operator==(const Camera&) const = default;
  };

  explicit ConsoleSettings(QObject* parent = nullptr) : QObject(parent) {}

  bool Live() const { return m_live; }
  bool Record() const { return m_record; }
  int Mode() const { return m_mode; }
  int Quality() const { return m_quality; }
  bool Mouse() const { return m_mouse; }
  QString VideoDir() const { return m_videoDir; }
  QString PictureDir() const { return m_pictureDir; }
  bool Update() const { return m_update; }
  const Camera& CameraWindow() const { return m_camera; }
  QSize FirstScreen() const { return m_firstScreen; }

  void SetLive(bool on) { Set(m_live, on); }
  void SetRecord(bool on) { Set(m_record, on); }
  void SetMode(int mode) { Set(m_mode, mode); }
  void SetQuality(int level) { Set(m_quality, level); }
  void SetMouse(bool on) { Set(m_mouse, on); }
  void SetVideoDir(const QString& dir) { Set(m_videoDir, dir); }
  void SetPictureDir(const QString& dir) { Set(m_pictureDir, dir); }
  void SetUpdate(bool on) { Set(m_update, on); }
  void SetCameraShown(bool on);
  void SetCameraChoice(int index, int size, QSize window);
  // The first monitor's size in device pixels (Education's picture size).
  void SetFirstScreen(QSize size) { m_firstScreen = size; }

  // Neither box ticked: a start goes live.
  void EnsureDestination() {
    if (!m_live && !m_record) SetLive(true);
  }

  // What Option.json held, as a run begins: live ticked, the rest as stored
  // (mode: the stored one, already checked by the caller).
  void Load(const OptionSettings& stored, int mode);

  // The request's settings part (mode, quality, camera, cursor, folders,
  // destinations); the account's part and the time are the session's.
  StartRequest Request() const;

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

  bool m_live = true;
  bool m_record = false;
  int m_mode = kEntertainment;
  int m_quality = 0;
  bool m_mouse = true;
  QString m_videoDir;
  QString m_pictureDir;
  bool m_update = true;
  Camera m_camera;
  QSize m_firstScreen;
};

}  // namespace console
