// The floating camera window: a small frameless window on top of all others
// at the bottom-right of the screen that shows a camera through the
// console's own camera classes, with its own camera and size choice.
#pragma once

#include <QDialog>
#include <QImage>
#include <QMutex>

#include "studio/console/camera/camera.h"
#include "ui_camera_window.h"

namespace console {
class ConsoleSettings;
struct OptionSettings;
}  // namespace console

class CameraAccording : public QDialog, public console::ICameraCB {
  Q_OBJECT
 public:
  // The camera and size it picks go into the console's settings.
  explicit CameraAccording(console::ConsoleSettings& settings);
  ~CameraAccording() override;

  int RefreshCameraList();
  void OpenCamera();
  void SelectCamera(int cameraIndex, int sizeIndex);
  void OnCameraFrame(double sampleTime, const void* pixels, int byteCount) override;
  // Unsubscribe of m_pCamera with this window's callback, when set.
  void EndSubscription();
  // The main window's device-change handling: clears m_bActive, refreshes.
  void OnDevicesChanged();
  // A copy of the frame buffer (for tests and the picture path).
  QImage FrameImage();
  // The choice and size Option.json kept, placed as the window was.
  void Restore(const console::OptionSettings& stored);
  // The switch turned on: the list read again with the window active;
  // false when there is no camera.
  bool Activate();
  bool HasCameras() const { return ui.CameraComboBox->count() > 0; }

 signals:
  void cameraUpdate();
  // The window's own close button.
  void closeClicked();

 public slots:
  void OnCameraUpdate();
  void on_CameraComboBox_activated(int) {}
  void on_SizeComboBox_activated(int) {}
  void on_CameraComboBox_currentIndexChanged(int index);
  void on_SizeComboBox_currentIndexChanged(int index);
  void on_CloseButton_clicked();
  // The hot-plug notice, on the GUI thread.
  void OnDeviceChange();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent*) override {}
  void mouseMoveEvent(QMouseEvent*) override {}
  void keyPressEvent(QKeyEvent* event) override;

 private:
  friend struct CameraAccordingTestAccess;  // tests read the form and the camera
  int m_deviceCookie = 0;
  console::ConsoleSettings& m_settings;
  QStringList SizeItems() const;
  // The settings take the lists' current entries and the window's size.
  void TellChoice();
  Ui::CameraAccording ui;
  QImage m_image;
  QMutex m_imageMutex;  // the copy, the scaling and the replacement
  console::CCameraList* m_pCameraList = nullptr;
  console::ICamera* m_pCamera = nullptr;
  int m_bSubscribed = 0;
  bool m_bListReady = true;
  int m_nScreenWidth = 0;
  int m_nScreenHeight = 0;
  int m_nCameraIndex = 0;
  int m_nPendingCamera = 0;
  int m_nSizeIndex = 0;
  bool m_bActive = false;
};
