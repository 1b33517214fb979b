#include "studio/console/windows/settings_dialog.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QUrl>
#include <QWindow>

#include <vector>

#include "studio/account/http_apis.h"
#include "studio/console/session/console_settings.h"
#include "studio/account/window_placement.h"
#include "studio/console/windows/frameless_window.h"
#include "studio/relay/flv_reader.h"

QPointer<CHttpApis> g_pManualVersionApis;
bool g_bFlashPlayerFound = false;

namespace console {

QUrl FlashDownloadPage() {
  QString host = qEnvironmentVariable("CASTDESK_FLASH_PAGE_HOST").trimmed();
  if (host.isEmpty()) return {};
  QUrl base(host.contains(QLatin1String("://")) ? host : QStringLiteral("https://") + host, QUrl::StrictMode);
  if (!base.isValid() || base.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 ||
      base.host().isEmpty() || !base.userInfo().isEmpty() || (!base.path().isEmpty() && base.path() != "/") ||
      base.hasQuery() || base.hasFragment())
    return {};
  QUrl page;
  page.setScheme(QStringLiteral("https"));
  page.setHost(base.host());
  page.setPort(base.port());
  page.setPath(QStringLiteral("/flashplayer/"));
  page.setQuery(QStringLiteral("loc=cn"));
  return page;
}

QUrl ExplorableFolder(const QString& text) {
  if (text.isEmpty()) return {};
  QFileInfo info(text);
  if (!info.isAbsolute() || !info.isDir()) return {};
  return QUrl::fromLocalFile(info.absoluteFilePath());
}

}  // namespace console

DlgSetting::DlgSetting(console::ConsoleSettings& settings, QWidget* parent) : QDialog(parent), m_settings(settings) {
  ui.setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setWindowTitle(QStringLiteral("设置"));
  ui.label_6->setText(QStringLiteral("%1.%2.%3").arg(1).arg(1).arg(2));
  setAttribute(Qt::WA_TranslucentBackground);
  CentreWhenShown(this);
  QFile css(QStringLiteral(":/Skin/Resources/ZoziviDuvoRiva/MapSkin/DlgSetting.css"));
  if (css.open(QIODevice::ReadOnly)) {
    css.read(3);  // byte-order mark
    setStyleSheet(QString::fromUtf8(css.readAll()));
  }
  connect(ui.CloseButton, &QPushButton::clicked, this, &QWidget::close);
  // Return never presses a button.
  for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(false);

  ShowSettings();
  connect(&m_settings, &console::ConsoleSettings::changed, this, &DlgSetting::ShowSettings);
  console::ConsoleSettings* model = &m_settings;
  connect(ui.chkSelLive, &QCheckBox::toggled, model, &console::ConsoleSettings::SetLive);
  connect(ui.chkSelRecord, &QCheckBox::toggled, model, &console::ConsoleSettings::SetRecord);
  connect(ui.MouseCheckBox, &QCheckBox::toggled, model, &console::ConsoleSettings::SetMouse);
  connect(ui.UpdateBox, &QCheckBox::toggled, model, &console::ConsoleSettings::SetUpdate);
  connect(ui.editVideoDir, &QLineEdit::textChanged, model, &console::ConsoleSettings::SetVideoDir);
  connect(ui.editPictureDir, &QLineEdit::textChanged, model, &console::ConsoleSettings::SetPictureDir);
  const std::pair<QRadioButton*, int> modes[] = {{ui.EntertainmentRadioButton, console::kEntertainment},
                                                 {ui.EducationRadioButton, console::kEducation},
                                                 {ui.BroadcastRadioButton, console::kRelay}};
  // The button as it stands once the toggle's other slots ran: the relay
  // check may have put the choice back.
  for (auto [button, mode] : modes)
    connect(button, &QRadioButton::toggled, model, [model, button = button, mode = mode] {
      if (button->isChecked()) model->SetMode(mode);
    });
  QRadioButton* levels[] = {ui.rbutVideoQuity0, ui.rbutVideoQuity1, ui.rbutVideoQuity2};
  for (int level = 0; level < 3; ++level)
    connect(levels[level], &QRadioButton::toggled, model, [model, level](bool on) {
      if (on) model->SetQuality(level);
    });
}

// Only shown: the controls' own slots (the relay check) are for the user's clicks.
void DlgSetting::ShowSettings() {
  const console::ConsoleSettings& s = m_settings;
  std::vector<QSignalBlocker> blocks;
  for (QWidget* control : std::initializer_list<QWidget*>{
           ui.MouseCheckBox, ui.chkSelLive, ui.chkSelRecord, ui.EducationRadioButton, ui.BroadcastRadioButton,
           ui.EntertainmentRadioButton, ui.rbutVideoQuity0, ui.rbutVideoQuity1, ui.rbutVideoQuity2,
           ui.editVideoDir, ui.editPictureDir, ui.UpdateBox})
    blocks.emplace_back(control);
  ui.MouseCheckBox->setChecked(s.Mouse());
  ui.chkSelLive->setChecked(s.Live());
  ui.chkSelRecord->setChecked(s.Record());
  QRadioButton* mode = s.Mode() == console::kEducation ? ui.EducationRadioButton
                       : s.Mode() == console::kRelay   ? ui.BroadcastRadioButton
                                                       : ui.EntertainmentRadioButton;
  mode->setChecked(true);
  QRadioButton* levels[] = {ui.rbutVideoQuity0, ui.rbutVideoQuity1, ui.rbutVideoQuity2};
  if (s.Quality() >= 0 && s.Quality() < 3) levels[s.Quality()]->setChecked(true);
  if (ui.editVideoDir->text() != s.VideoDir()) ui.editVideoDir->setText(s.VideoDir());
  if (ui.editPictureDir->text() != s.PictureDir()) ui.editPictureDir->setText(s.PictureDir());
  ui.UpdateBox->setChecked(s.Update());
}

void DlgSetting::closeEvent(QCloseEvent* event) {
  m_settings.EnsureDestination();
  emit closed();
  event->accept();
}

void DlgSetting::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) close();
  // Every other key, Return included, does nothing.
}

void DlgSetting::mousePressEvent(QMouseEvent* event) {
  if (console::MoveByBackground(this, event, {ui.widget, ui.label})) return;
  QDialog::mousePressEvent(event);
}

void DlgSetting::on_EntertainmentRadioButton_clicked() { emit modeClicked(console::kEntertainment); }

void DlgSetting::on_BroadcastRadioButton_clicked() { emit modeClicked(console::kRelay); }

void DlgSetting::on_EducationRadioButton_clicked() { emit modeClicked(console::kEducation); }

void DlgSetting::on_BroadcastRadioButton_toggled(bool on) {
  if (!on || g_bFlashPlayerFound) return;
  if (FlashPlayerAvailable()) {
    g_bFlashPlayerFound = true;
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("提示"),
                  QStringLiteral("需要更新flash播放器，点击Ok打开flash播放器官方网站！"),
                  QMessageBox::Ok | QMessageBox::No, this);
  box.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  box.button(QMessageBox::Ok)->setText(QStringLiteral("确 定"));
  box.button(QMessageBox::No)->setText(QStringLiteral("取 消"));
  PlaceBox(&box);
  if (box.exec() == QMessageBox::Ok) {
    QUrl page = console::FlashDownloadPage();
    if (!page.isEmpty()) QDesktopServices::openUrl(page);
  }
  ui.EntertainmentRadioButton->setChecked(true);
}

void DlgSetting::on_pbutBrowVideoDir_clicked() {
  QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("Select folder for save movies"),
                                                  ui.editVideoDir->text());
  if (!dir.isEmpty()) ui.editVideoDir->setText(dir);
}

void DlgSetting::on_pbutBrowPictureDir_clicked() {
  QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("Select folder for save picture"),
                                                  ui.editPictureDir->text());
  if (!dir.isEmpty()) ui.editPictureDir->setText(dir);
}

// Only an existing folder goes to the desktop, and only as a folder: the
// edit's text could otherwise name a program, a document or an address.
void DlgSetting::Explore(QLineEdit* edit) {
  QUrl folder = console::ExplorableFolder(edit->text());
  if (!folder.isEmpty()) QDesktopServices::openUrl(folder);
}

void DlgSetting::on_pbutViewVideoDir_clicked() { Explore(ui.editVideoDir); }

void DlgSetting::on_pbutViewPictureDir_clicked() { Explore(ui.editPictureDir); }

void DlgSetting::on_pushButton_clicked() {
  if (!g_pManualVersionApis) g_pManualVersionApis = new CHttpApis(this, nullptr);
  g_pManualVersionApis->m_pOwner = this;
  g_pManualVersionApis->m_bManualCheck = true;
  g_pManualVersionApis->CheckVersion();
}
