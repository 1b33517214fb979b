/*
 * Hosts the plug-in's wizard in the central widget and keeps title, size and lifetime of the two
 * in step. The plug-in gets the address of m_stepCell and a timer, so a page change is written
 * first and read by ShowStep on the next tick. m_created says that the plug-in still has forms to
 * destroy; m_ending says that the window is going, so further closes ask nothing.
 */
#include "dubbing/host/dubbing_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

namespace tessaro_host {

namespace {
constexpr int kWidth = 986;
constexpr int kHeight = 600;
}  // namespace

DubbingWindow::DubbingWindow(TessaroPlugin& plugin, QWidget* parent)
    : QMainWindow(parent), m_plugin(plugin), m_area(new QWidget(this)) {
  setObjectName("DubbingWindow");
  m_area->setObjectName("wizardArea");
  setCentralWidget(m_area);
  m_title = QString::fromUtf8("视频配音");
  setWindowTitle(m_title);
  setMinimumSize(800, 520);
  resize(kWidth, kHeight);
  // Several starts before the event loop runs give a single tick, which reads the latest page.
  m_hostTimer.setSingleShot(true);
  m_hostTimer.setInterval(0);
  connect(&m_hostTimer, &QTimer::timeout, this, &DubbingWindow::ShowStep);
}

DubbingWindow::~DubbingWindow() {
  // The wizard sits inside m_area, so the plug-in frees it here, before the base destructor
  // deletes the child widgets.
  if (m_created && m_plugin.Loaded()) m_plugin.Destroy();
}

bool DubbingWindow::CreateWizard() {
  if (m_created || !m_plugin.Loaded() || !m_plugin.IsAvailable()) return false;
  // Comes before Create, so that a page reported while the wizard is being built already reaches
  // the cell.
  m_plugin.SetNotify(&m_hostTimer, &m_stepCell);
  // The wizard fills the window (no menu, tool or status bar).
  if (!m_plugin.Create(reinterpret_cast<intptr_t>(this), reinterpret_cast<intptr_t>(m_area), width(), height()))
    return false;
  m_created = true;
  // Ended while the wizard was being built (a stop signal, the window
  // closed): it goes again at once.
  if (m_ending) {
    // EndWizard ran while m_created was still false and so destroyed nothing; that is made up for
    // here.
    m_plugin.Destroy();
    m_created = false;
    return false;
  }
  // Create returns only a flag, so the wizard is looked up by object name. Without a match
  // m_wizard stays null and AddVideo does nothing.
  m_wizard = m_area->findChild<QWidget*>("frmMain", Qt::FindDirectChildrenOnly);
  if (m_wizard) {
    if (!m_wizard->windowTitle().isEmpty()) m_title = m_wizard->windowTitle();
    // The wizard gone (the plug-in destroyed its forms) ends the program.
    connect(m_wizard, &QObject::destroyed, this, [this] {
      if (!m_ending) EndWizard();
    });
  }
  ShowStep();
  return true;
}

void DubbingWindow::AddVideo(const QString& path) {
  if (!m_wizard) return;
  // May live on the stack, since sendEvent returns only after the handlers have run.
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath())});
  const QPoint at = m_wizard->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(m_wizard, &enter);
  if (!enter.isAccepted()) return;
  QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(m_wizard, &drop);
}

void DubbingWindow::EndWizard() {
  if (m_ending) return;
  m_ending = true;
  if (m_created) m_plugin.Destroy();
  m_created = false;
  close();
}

void DubbingWindow::closeEvent(QCloseEvent* event) {
  // The plug-in may ask (a conversion runs); No keeps the window open.
  if (!m_ending && m_created && !m_plugin.QueryClose()) {
    event->ignore();
    return;
  }
  m_ending = true;
  m_created = false;
  event->accept();
}

void DubbingWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (m_created) m_plugin.Resize(event->size().width(), event->size().height());
}

void DubbingWindow::ShowStep() {
  // A cell of 0, before the plug-in has written to it, gives the plain title.
  if (m_stepCell >= 1 && m_stepCell <= 4)
    setWindowTitle(QString::fromUtf8("%1 - 第 %2 步, 共 4 步").arg(m_title).arg(m_stepCell));
  else
    setWindowTitle(m_title);
}

}  // namespace tessaro_host
