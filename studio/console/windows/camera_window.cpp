/*
 * Shows a camera picture in a floating window and keeps its camera and size boxes in step with the
 * device list. A choice in a box, a refresh or OpenCamera ends in SelectCamera, which subscribes
 * to the camera and prepares the image. Frames then arrive in OnCameraFrame, are copied under
 * m_imageMutex and are drawn by OnCameraUpdate after a signal. While code refills the boxes
 * m_bListReady is false, so that their change slots do not take this for the user's choice.
 * TellChoice reports the result to the console settings.
 */
#include "studio/console/windows/camera_window.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <cstring>

#include "platform/dshow/camera_model.h"
#include "studio/console/camera/camera_window_logic.h"
#include "studio/console/session/console_settings.h"
#include "studio/console/session/option_document.h"
#include "studio/console/windows/frameless_window.h"

namespace {

// Only posts the notice to the window's own thread, where the boxes may be touched. Qt drops a
// posted call whose receiver has been destroyed meanwhile.
void DeviceChanged(void* user) {
  // The notice thread, or the thread that plugged a simulated camera.
  QMetaObject::invokeMethod(static_cast<CameraAccording*>(user), &CameraAccording::OnDeviceChange,
                            Qt::QueuedConnection);
}

}  // namespace

CameraAccording::CameraAccording(console::ConsoleSettings& settings) : QDialog(nullptr), m_settings(settings) {
  ui.setupUi(this);
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setMouseTracking(true);
  m_pCameraList = console::getCameraList();

  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect full = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
  const QRect work = screen ? screen->availableGeometry() : full;
  m_nScreenWidth = full.width();
  m_nScreenHeight = full.height();
  move(console::CameraWindowPosition(full.size(), work, size()));

  // The default connection queues the call when the signal comes from another thread than the
  // window's, so the label is painted on the right one.
  connect(this, &CameraAccording::cameraUpdate, this, &CameraAccording::OnCameraUpdate);
  connect(ui.CameraComboBox, &QComboBox::currentIndexChanged, this, &CameraAccording::TellChoice);
  connect(ui.SizeComboBox, &QComboBox::currentIndexChanged, this, &CameraAccording::TellChoice);
  TellChoice();
  // Registered last, when the boxes and the list pointer are ready for a notice.
  m_deviceCookie = ds::RegisterDeviceChange(DeviceChanged, this);
}

void CameraAccording::TellChoice() {
  // An empty box is reported as 0, not as the -1 that Qt gives for it.
  const int camera = ui.CameraComboBox->count() ? ui.CameraComboBox->currentIndex() : 0;
  const int size = ui.SizeComboBox->count() ? ui.SizeComboBox->currentIndex() : 0;
  m_settings.SetCameraChoice(camera, size, this->size());
}

void CameraAccording::Restore(const console::OptionSettings& stored) {
  // Each stored value may be absent and then leaves the present one. The pending index is set
  // along with the camera index, because a later change of size selects the pending camera.
  if (stored.cameraIndex) m_nCameraIndex = m_nPendingCamera = *stored.cameraIndex;
  if (stored.cameraSize) m_nSizeIndex = *stored.cameraSize;
  if (!stored.cameraWidth) return;
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect work = screen ? screen->availableGeometry() : QRect();
  const QSize size(*stored.cameraWidth, stored.cameraHeight);
  setGeometry(QRect(console::CameraWindowPosition(QSize(m_nScreenWidth, m_nScreenHeight), work, size), size));
  TellChoice();
}

bool CameraAccording::Activate() {
  // Set before the refresh, which opens a camera only for an active window.
  m_bActive = true;
  RefreshCameraList();
  return HasCameras();
}

CameraAccording::~CameraAccording() {
  // Notices are stopped first, then the camera's frames, so neither is left calling a destroyed
  // window.
  if (m_deviceCookie) ds::UnregisterDeviceChange(m_deviceCookie);
  EndSubscription();
}

void CameraAccording::EndSubscription() {
  if (m_pCamera) m_pCamera->Unsubscribe(this);
}

QStringList CameraAccording::SizeItems() const {
  QStringList items;
  for (int i = 0; i < ui.SizeComboBox->count(); ++i) items << ui.SizeComboBox->itemText(i);
  return items;
}

static std::vector<std::pair<int, int>> SizesOf(console::CCameraList* list, int index) {
  std::vector<std::pair<int, int>> sizes;
  const int count = list->GetResolutionCount(index);
  for (int n = 0; n < count; ++n) sizes.push_back(list->GetResolution(index, n));
  return sizes;
}

// Refills both boxes and returns 1 when there are cameras. With none it returns 0 and m_bListReady
// stays false, so the change slots remain silent until a later refresh finds one.
int CameraAccording::RefreshCameraList() {
  m_bListReady = false;
  bool changed = false;
  const int n = m_pCameraList->CameraCount();
  // A camera that left the list was deleted with it.
  if (m_pCamera && !m_pCameraList->EntryOf(m_pCamera)) m_pCamera = nullptr;
  const int oldCount = ui.CameraComboBox->count();
  ui.CameraComboBox->clear();
  ui.SizeComboBox->clear();
  for (int i = 0; i < n; ++i) {
    const char16_t* name = m_pCameraList->GetFriendlyName(i);
    ui.CameraComboBox->addItem(name ? QString::fromUtf16(name) : QString());
  }
  if (ui.CameraComboBox->count() == 0) return 0;
  // A stored index past the end moves to the last camera: 2 becomes 1 when two are left.
  if (m_nCameraIndex > n - 1) {
    m_nCameraIndex = m_nPendingCamera = n - 1;
    changed = true;
  }
  const std::vector<std::pair<int, int>> sizes = SizesOf(m_pCameraList, m_nCameraIndex);
  ui.SizeComboBox->addItems(console::CameraSizeTexts(sizes, true));
  console::CameraDebugOutput("piIndex:" + std::to_string(sizes.size()) + "\n:");
  if (m_nSizeIndex > ui.SizeComboBox->count() - 1) {
    // A camera without sizes gives -1 here, which OpenCamera later replaces.
    m_nSizeIndex = ui.SizeComboBox->count() - 1;
    changed = true;
  }
  // Going from an empty box to a filled one counts as a change, so the first refresh of an active
  // window already selects the camera.
  if (ui.CameraComboBox->count() != oldCount) changed = true;
  ui.CameraComboBox->setCurrentIndex(m_nCameraIndex);
  ui.SizeComboBox->setCurrentIndex(m_nSizeIndex);
  if (m_bActive && changed) SelectCamera(m_nCameraIndex, m_nSizeIndex);
  m_bListReady = true;
  return 1;
}

void CameraAccording::OpenCamera() {
  EndSubscription();
  if (m_nCameraIndex < 0) m_nCameraIndex = 0;
  if (m_nSizeIndex < 0) {
    // 640x480 is preferred; a negative result of the search becomes the first entry.
    m_nSizeIndex = std::max(0, console::IndexOf640x480(SizeItems()));
    // A stored -1 left the box without a current item, and SelectCamera
    // reads the size from the box.
    const bool ready = m_bListReady;
    m_bListReady = false;
    ui.SizeComboBox->setCurrentIndex(m_nSizeIndex);
    m_bListReady = ready;
  }
  SelectCamera(m_nCameraIndex, m_nSizeIndex);
}

// The size is read from the box's current text and the second argument is not used, so callers
// have to set the box first.
void CameraAccording::SelectCamera(int cameraIndex, int) {
  m_pCamera = m_pCameraList->GetCamera(m_pCameraList->GetIdentity(cameraIndex));
  const QSize picture = console::ParseCameraSize(ui.SizeComboBox->currentText());
  setFixedSize(console::CameraWindowSize(picture));
  TellChoice();
  if (!m_pCamera) {
    // The entry has no camera object: nothing to show.
    m_bSubscribed = 0;
    return;
  }
  m_bSubscribed = m_pCamera->Subscribe(this, picture.width(), picture.height(), console::cpfBGRA32, 15.0f) ? 1 : 0;
  if (!m_bSubscribed) return;
  {
    QMutexLocker lock(&m_imageMutex);
    // The height may be negative, and the image needs its absolute value: -480 gives 480 rows. The
    // image is made before Start, so that the first frame finds a buffer.
    const int h = m_pCamera->GetHeight();
    m_image = QImage(m_pCamera->GetWidth(), h < 0 ? -h : h, QImage::Format_ARGB32);
    m_image.fill(Qt::black);
  }
  m_pCamera->Start();
}

void CameraAccording::OnCameraFrame(double, const void* pixels, int byteCount) {
  if (pixels && byteCount > 0) {
    QMutexLocker lock(&m_imageMutex);
    if (m_image.isNull()) return;
    const qsizetype room = m_image.sizeInBytes();
    // Copies no more than the image holds. A shorter frame leaves the rest of the previous picture
    // standing.
    std::memcpy(m_image.bits(), pixels, size_t(std::min<qsizetype>(room, byteCount)));
  }
  // Emitted after the lock is released: on the same thread the slot runs directly and takes the
  // same mutex, which is not recursive.
  emit cameraUpdate();
}

QImage CameraAccording::FrameImage() {
  QMutexLocker lock(&m_imageMutex);
  // A deep copy made under the lock, so the next frame cannot alter what the caller holds.
  return m_image.copy();
}

void CameraAccording::OnCameraUpdate() {
  QImage shown;
  {
    QMutexLocker lock(&m_imageMutex);
    if (m_image.isNull()) return;
    // Frames arrive bottom-up. Scaled to the picture label: the window's
    // own size would push the picture's edges under the margins.
    shown = m_image.scaled(ui.label->size(), Qt::IgnoreAspectRatio, Qt::FastTransformation)
                .mirrored(false, true);
  }
  // Only the scaling needs the lock; a camera thread does not wait for the label.
  ui.label->setPixmap(QPixmap::fromImage(shown));
}

void CameraAccording::on_CameraComboBox_currentIndexChanged(int index) {
  if (!m_bListReady) return;
  m_bListReady = false;
  ui.SizeComboBox->clear();
  ui.SizeComboBox->addItems(console::CameraSizeTexts(SizesOf(m_pCameraList, index), false));
  m_bListReady = true;
  if (ui.SizeComboBox->count() == 0) return;
  // Choosing the current camera again keeps its size index if that still fits, while another
  // camera starts at 640x480 or its first size.
  if (index == m_nCameraIndex) {
    m_nPendingCamera = m_nCameraIndex;
    if (m_nSizeIndex < 0 || m_nSizeIndex >= ui.SizeComboBox->count()) m_nSizeIndex = 0;
    ui.SizeComboBox->setCurrentIndex(m_nSizeIndex);
    SelectCamera(m_nPendingCamera, m_nSizeIndex);
    return;
  }
  m_nPendingCamera = index;
  m_nSizeIndex = std::max(0, console::IndexOf640x480(SizeItems()));
  ui.SizeComboBox->setCurrentIndex(m_nSizeIndex);
  EndSubscription();
  m_nCameraIndex = m_nPendingCamera;
  SelectCamera(m_nPendingCamera, m_nSizeIndex);
}

void CameraAccording::on_SizeComboBox_currentIndexChanged(int index) {
  if (!m_bListReady) return;
  EndSubscription();
  if (index < 0) index = 0;
  m_nSizeIndex = index;
  m_nCameraIndex = m_nPendingCamera;
  SelectCamera(m_nPendingCamera, index);
  ui.CameraComboBox->setCurrentIndex(m_nCameraIndex);
  ui.SizeComboBox->setCurrentIndex(m_nSizeIndex);
}

void CameraAccording::on_CloseButton_clicked() {
  emit closeClicked();
  EndSubscription();
  hide();
}

void CameraAccording::OnDeviceChange() {
  // Outside Entertainment mode the window leaves its list as it is.
  if (m_settings.Mode() != console::kEntertainment) return;
  RefreshCameraList();
  // Then as the main window always answered the same notice: inactive, refreshed.
  OnDevicesChanged();
}

void CameraAccording::OnDevicesChanged() {
  // Inactive, the refresh still updates the boxes and indexes but selects no camera.
  m_bActive = false;
  RefreshCameraList();
}

void CameraAccording::mousePressEvent(QMouseEvent* event) {
  // The body drags the window; its edges do not resize it.
  const QPoint p = event->position().toPoint();
  // Both corners belong to the rectangle: a 320 by 240 window can be dragged from x 25 to 310 and
  // y 5 to 230.
  const QRect body(QPoint(25, 5), QPoint(width() - 10, height() - 10));
  if (event->button() == Qt::LeftButton && body.contains(p) && windowHandle()) windowHandle()->startSystemMove();
}

void CameraAccording::keyPressEvent(QKeyEvent* event) {
  // These keys are accepted here so that QDialog does not see them and end the dialog.
  if (console::IsDialogEndKey(event->key())) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}
