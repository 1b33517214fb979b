// The advanced settings dialog of spxShowOptionDlg: which sources to record
// and the devices they come from, in the caller's colours.
#include <QApplication>
#include <QButtonGroup>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/coreaudio/device_model.h"
#include "platform/os/codepage.h"
#include "platform/sopra/sopra.h"

namespace sopra {
namespace {

// ARGB, used when the caller passes no colours; a caller's array needs nine entries too. By index:
// 0 borders, 1 title, 2 checked dot, 3 dialog ground, 4 text, 5 device panel, 6 button, 7 button
// under the mouse, 8 names of present devices.
constexpr uint32_t kDefaultColours[9] = {0xFFBEBEBE, 0xFF27B5FD, 0xFF27B5FD, 0xFF404040, 0xFFBEBEBE,
                                         0x400F0F0F, 0xFF595959, 0xFF666666, 0xFF008000};

// The alpha becomes a fraction with three decimals: 0x400F0F0F gives rgba(15, 15, 15, 0.251).
QString Css(uint32_t argb) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg((argb >> 16) & 0xFF)
      .arg((argb >> 8) & 0xFF)
      .arg(argb & 0xFF)
      .arg(((argb >> 24) & 0xFF) / 255.0, 0, 'f', 3);
}

// The first colour seen over the second (its alpha applied); opaque.
uint32_t Over(uint32_t top, uint32_t ground) {
  // The ground's own alpha is ignored. 0x400F0F0F over 0xFF404040 gives 15 * 0.251 + 64 * 0.749 =
  // 51.7 in each channel, so 0xFF343434.
  const double a = ((top >> 24) & 0xFF) / 255.0;
  uint32_t out = 0xFF000000;
  for (int shift : {16, 8, 0})
    out |= uint32_t(std::lround(((top >> shift) & 0xFF) * a + ((ground >> shift) & 0xFF) * (1 - a))) << shift;
  return out;
}

// Relative luminance, 0 for black to 1 for white: each sRGB channel is made linear, then weighted.
// The alpha byte is ignored, so colours have to be blended first.
double Luminance(uint32_t rgb) {
  double sum = 0;
  for (auto [shift, weight] : {std::pair{16, 0.2126}, std::pair{8, 0.7152}, std::pair{0, 0.0722}}) {
    const double v = ((rgb >> shift) & 0xFF) / 255.0;
    sum += weight * (v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
  }
  return sum;
}

// Ranges from 1 for equal colours to 21 for black on white, in either order; the 0.05 keeps black
// from dividing by zero.
double Contrast(uint32_t a, uint32_t b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A text colour that reads on the ground: the caller's, moved toward white
// (on a dark ground) or black until it stands at 4.5:1.
uint32_t Readable(uint32_t text, uint32_t ground) {
  // Near 0.18 white and black stand out equally, at about 4.6:1, so the chosen target can reach
  // 4.5:1 on any ground.
  const uint32_t target = Luminance(ground) < 0.18 ? 0xFFFFFFFF : 0xFF000000;
  uint32_t colour = Over(text, ground);
  // Each step blends from the caller's colour again, not from the last result, so step 10 is the
  // pure target. The default 0xFF008000 on 0xFF343434 starts at about 2.4:1 and stops at step 4 as
  // 0xFF66B366.
  for (int step = 1; step <= 10 && Contrast(colour, ground) < 4.5; ++step)
    colour = Over((uint32_t(step * 255 / 10) << 24) | (target & 0xFFFFFF), Over(text, ground));
  return colour;
}

// The handle is only compared with the addresses of existing widgets, never dereferenced, so a
// stale one gives null and the dialog simply has no parent.
QWidget* LiveWidget(intptr_t handle) {
  if (!handle) return nullptr;
  for (QWidget* w : QApplication::allWidgets())
    if (reinterpret_cast<intptr_t>(w) == handle) return w;
  return nullptr;
}

// The default endpoint's name, empty when the flow has none.
QString DefaultName(ca::DeviceModel& model, ca::EDataFlow flow) {
  std::u16string id;
  ca::EndpointProperties props;
  if (ca::FAILED(model.DefaultEndpoint(flow, ca::eConsole, id)) || ca::FAILED(model.GetProperties(id, props)))
    return {};
  return QString::fromStdU16String(props.friendlyName);
}

}  // namespace
}  // namespace sopra

// Blocks until the dialog closes. Gives 1 only when it was accepted, 0 when it was cancelled or
// could not be shown.
int32_t spxShowOptionDlg(intptr_t window, const uint32_t* colours, int32_t) {
  // Widgets need a QApplication; the cast also gives null for a plain QCoreApplication.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return 0;
  try {
    const uint32_t* c = colours ? colours : sopra::kDefaultColours;
    // Without a model both names stay empty, which disables all three choices below.
    std::shared_ptr<ca::DeviceModel> model = ca::CurrentDeviceModel();
    const QString speaker = model ? sopra::DefaultName(*model, ca::eRender) : QString();
    const QString microphone = model ? sopra::DefaultName(*model, ca::eCapture) : QString();

    QDialog dialog(sopra::LiveWidget(window));
    dialog.setObjectName("SopraOptionDialog");
    dialog.setWindowTitle(QStringLiteral("录音高级设置"));
    // The texts keep the caller's hues but are made to read on their grounds.
    const uint32_t ground = sopra::Over(c[3], 0xFF000000), deviceGround = sopra::Over(c[5], ground);
    // The names of present devices are measured against deviceGround, because the panel colour may
    // be translucent and lets the dialog's ground through.
    dialog.setStyleSheet(QStringLiteral(
                             "QDialog#SopraOptionDialog { background: %1; border: 1px solid %2; }"
                             "QLabel, QRadioButton { color: %3; }"
                             "QLabel#lblTitle { color: %4; font-weight: bold; }"
                             "QRadioButton::indicator { width: 12px; height: 12px; border-radius: 7px;"
                             " border: 1px solid %2; background: %1; }"
                             "QRadioButton::indicator:checked { background: qradialgradient(cx: 0.5, cy: 0.5,"
                             " radius: 0.5, fx: 0.5, fy: 0.5, stop: 0 %5, stop: 0.5 %5, stop: 0.6 %1, stop: 1 %1); }"
                             "QRadioButton::indicator:disabled { border-color: %8; }"
                             "QWidget#pnDevices { background: %6; }"
                             "QLabel[available=\"true\"] { color: %7; }"
                             "QPushButton { background: %8; color: %3; border: 1px solid %2; padding: 4px 16px; }"
                             "QPushButton:hover { background: %9; }")
                             .arg(sopra::Css(c[3]), sopra::Css(c[0]), sopra::Css(sopra::Readable(c[4], ground)),
                                  sopra::Css(sopra::Readable(c[1], ground)), sopra::Css(c[2]), sopra::Css(c[5]),
                                  sopra::Css(sopra::Readable(c[8], deviceGround)), sopra::Css(c[6]),
                                  sopra::Css(c[7])));
    auto* layout = new QVBoxLayout(&dialog);
    auto* title = new QLabel(QStringLiteral("录制源"), &dialog);
    title->setObjectName("lblTitle");
    layout->addWidget(title);

    auto* group = new QButtonGroup(&dialog);
    // The numbers are the recorder's options: 1 loopback, 2 microphone, 3 both. A choice is
    // available only when every device it needs has a name.
    const struct {
      int option;
      const char16_t* text;
      bool available;
    } choices[] = {{3, u"同时录制电脑声音和麦克风", !speaker.isEmpty() && !microphone.isEmpty()},
                   {2, u"只录制麦克风", !microphone.isEmpty()},
                   {1, u"只录制电脑声音", !speaker.isEmpty()}};
    // This is -1 while no option is set, which matches no choice and leaves all of them unchecked.
    const int32_t current = spxGetOption();
    for (const auto& choice : choices) {
      auto* radio = new QRadioButton(QString::fromUtf16(choice.text), &dialog);
      radio->setObjectName(QStringLiteral("rdOption%1").arg(choice.option));
      radio->setEnabled(choice.available);
      radio->setChecked(choice.available && choice.option == current);
      // With the option number as the button's id, checkedId() below gives the option directly.
      group->addButton(radio, choice.option);
      layout->addWidget(radio);
    }

    auto* devices = new QWidget(&dialog);
    devices->setObjectName("pnDevices");
    devices->setAttribute(Qt::WA_StyledBackground);
    auto* deviceLayout = new QVBoxLayout(devices);
    auto deviceLine = [&](const QString& kind, const QString& name) {
      // Device names come from the sound server: plain text.
      auto* label = new QLabel(kind + (name.isEmpty() ? QStringLiteral("无") : name), devices);
      label->setTextFormat(Qt::PlainText);
      // The style sheet's [available="true"] rule matches on this. Set it before the label is
      // first shown, as Qt does not restyle by itself when a property changes later.
      label->setProperty("available", !name.isEmpty());
      deviceLayout->addWidget(label);
    };
    deviceLine(QStringLiteral("电脑声音："), speaker);
    deviceLine(QStringLiteral("麦克风："), microphone);
    layout->addWidget(devices);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* ok = new QPushButton(QStringLiteral("确定"), &dialog);
    ok->setObjectName("btnOk");
    auto* cancel = new QPushButton(QStringLiteral("取消"), &dialog);
    cancel->setObjectName("btnCancel");
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    // The row was made without a parent; this hands it to the dialog's layout, which then owns it.
    layout->addLayout(buttons);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);

    if (dialog.exec() != QDialog::Accepted) return 0;
    // This is -1 when nothing is checked; the dialog then leaves the setting alone but still
    // returns 1.
    const int chosen = group->checkedId();
    if (chosen >= 1) {
      // Set before saving, because spxSaveSetting writes the option the recorder holds at that
      // moment.
      spxSetOption(chosen);
      spxSaveSetting();
    }
    return 1;
  } catch (...) {
    return 0;
  }
}
