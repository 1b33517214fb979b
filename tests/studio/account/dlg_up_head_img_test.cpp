// The avatar upload dialog: the selection's drag rules on labImage, the
// upload against the operator-service stand-in, hostile avatar URLs, and the
// header label's hover frame.
#include "studio/account/dlg_up_head_img.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEnterEvent>
#include <QFile>
#include <QImageReader>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>
#include <map>
#include <vector>

#include "studio/account/dlg_login.h"
#include "tests/fixtures/http/operator_service.h"
#include "tests/fixtures/qtbox/modal_box.h"
#include "tests/fixtures/qtworld/qt_world.h"
#include "tests/studio/account/login_kit.h"

using castdesk::test::BoxAnswerer;
using castdesk::test::OperatorReply;
using castdesk::test::OperatorService;

namespace {

using namespace accounttest;

// Covers the hover frame of QLabelHead, the mouse handling of DlgUpHeadImg and its upload, which
// takes two requests: /api/user/uploadavatar names the place to send to, then /upload takes the
// JPEG and answers with the new avatar URL. The drag cases send mouse events straight to labImage
// and compare m_Selection. The upload cases press OK from a timer inside exec(), then look at the
// requests, the account record and the files in a temporary folder. A picture has to be loaded
// first, as OK is disabled until then.
QApplication& App() { return castdesk::test::OffscreenApp("dlg_up_head_img_test"); }

// The colour changes with the position, so the picture is not one flat area. The path is returned
// so that the call can stand inside LoadImage().
QString WritePicture(const QString& path, int w, int h) {
  QImage picture(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) picture.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
  picture.save(path);
  return path;
}

// Every file under a folder with its bytes.
std::map<QString, QByteArray> Snapshot(const QString& folder) {
  std::map<QString, QByteArray> files;
  // Hidden files and subfolders are included, so a stray file anywhere below the folder shows up
  // in a comparison.
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    f.open(QIODevice::ReadOnly);
    // QFile::fileName() is the whole path it was given, so files of the same name in different
    // folders keep separate entries.
    files[f.fileName()] = f.readAll();
  }
  return files;
}

// Has to be declared before the first widget or pixmap of a test, because those need a running
// QApplication.
struct AppFirst {
  AppFirst() { App(); }
};

TEST(QLabelHeadTest, HoverFramesThePictureAndIgnoresALabelWithout) {
  AppFirst app;
  // A label without a picture gets the same two events and must not gain a pixmap from them.
  QLabelHead bare;
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&bare, &enter);
  QApplication::sendEvent(&bare, &leave);
  EXPECT_TRUE(bare.pixmap().isNull());

  QLabelHead head;
  QImage blank(48, 48, QImage::Format_ARGB32);
  blank.fill(Qt::white);
  head.setPixmap(QPixmap::fromImage(blank));
  QApplication::sendEvent(&head, &enter);
  QImage shown = head.pixmap().toImage();
  EXPECT_EQ(shown.pixelColor(0, 0), QColor(255, 146, 232));
  EXPECT_EQ(shown.pixelColor(47, 47), QColor(255, 146, 232));
  // Pixel (1, 1) is still white while (0, 0) is coloured, so the frame is one pixel wide.
  EXPECT_EQ(shown.pixelColor(1, 1), QColor(Qt::white));
  QApplication::sendEvent(&head, &leave);
  shown = head.pixmap().toImage();
  // Leaving draws the frame again in grey; it does not bring back the white of the bare picture.
  EXPECT_EQ(shown.pixelColor(47, 0), QColor(170, 170, 170));
}

TEST(DlgUpHeadImgTest, DragRulesOnThePicture) {
  AppFirst app;
  QTemporaryDir folder;
  DlgUpHeadImg dialog(nullptr);
  EXPECT_FALSE(dialog.pbutOK->isEnabled());
  dialog.LoadImage("tok", folder.filePath("missing.png"));
  EXPECT_FALSE(dialog.pbutOK->isEnabled());
  dialog.LoadImage("tok", WritePicture(folder.filePath("wide.png"), 400, 250));
  ASSERT_TRUE(dialog.pbutOK->isEnabled());
  // The 400 by 250 picture is worked on in a 339 by 339 square, and the first selection covers all
  // of it.
  ASSERT_EQ(dialog.m_Work.size(), QSize(339, 339));
  EXPECT_EQ(dialog.m_Selection, QRect(0, 0, 339, 339));

  // Move and Hover send the same MouseMove event. Hover marks the cases without a press before it,
  // where only the pointer shape may change.
  enum Kind { Press, Move, Release, Hover };
  struct Event {
    Kind kind;
    QPoint at;
    Qt::MouseButton button = Qt::LeftButton;
  };
  // A dragged corner moves by the mouse's travel while the opposite corner stays. From (5, 5) to
  // (200, 250) the travel is 195 and 245, leaving 144 by 94; the smaller extent wins, so the side
  // is 94 and the corner lands at 339 - 94 = 245. Below 32 the side is held at 32, which gives
  // 307.
  struct Case {
    const char* name;
    QRect start;
    std::vector<Event> events;
    // An edge drag keeps the square centred on the other axis. Moving the left edge by 50 turns
    // 101 into 51 and shifts the top by 25, from 100 to 125. Unlike a corner, an edge is not
    // clamped: moving it by 75 would leave 26, below 32, so the selection stays as it was. The
    // same holds when the grown square would leave the picture.
    QRect selection;
    // The unchecked value is -1 because 0 is Qt::ArrowCursor, which one case does expect.
    int cursor = -1;  // the dialog's pointer afterwards (-1: not checked)
  } cases[] = {
      {"top-left corner stops at 32", {0, 0, 339, 339}, {{Press, {5, 5}}, {Move, {330, 330}}}, {307, 307, 32, 32}},
      {"corner dragged across its opposite stays at 32", {0, 0, 339, 339}, {{Press, {5, 5}}, {Move, {1000, 1000}}},
       {307, 307, 32, 32}},
      {"corner keeps the smaller extent", {0, 0, 339, 339}, {{Press, {5, 5}}, {Move, {200, 250}}},
       {245, 245, 94, 94}},
      {"bottom-left corner stays square", {100, 100, 101, 101}, {{Press, {104, 196}}, {Move, {0, 330}}},
       {0, 100, 201, 201}},
      {"press on the border changes nothing", {0, 0, 339, 339}, {{Press, {0, 100}}, {Move, {200, 200}}},
       {0, 0, 339, 339}},
      {"right button changes nothing", {0, 0, 339, 339},
       {{Press, {5, 5}, Qt::RightButton}, {Move, {200, 200}}}, {0, 0, 339, 339}},
      {"move stops at the top-left", {100, 100, 100, 100}, {{Press, {150, 150}}, {Move, {-500, -500}}},
       {0, 0, 100, 100}},
      {"move stops at the bottom-right", {100, 100, 100, 100}, {{Press, {150, 150}}, {Move, {1000, 1000}}},
       {239, 239, 100, 100}},
      {"released: moves change nothing", {100, 100, 100, 100},
       {{Press, {150, 150}}, {Release, {150, 150}}, {Move, {10, 10}}}, {100, 100, 100, 100}},
      {"left edge shrinks about the middle", {100, 100, 101, 101}, {{Press, {105, 149}}, {Move, {155, 149}}},
       {150, 125, 51, 51}},
      {"left edge refused below 32", {100, 100, 101, 101}, {{Press, {105, 149}}, {Move, {180, 149}}},
       {100, 100, 101, 101}},
      {"left edge refused past the top", {100, 10, 101, 101}, {{Press, {105, 59}}, {Move, {5, 59}}},
       {100, 10, 101, 101}},
      {"top edge refused past the last column", {238, 100, 101, 101}, {{Press, {290, 106}}, {Move, {290, 56}}},
       {238, 100, 101, 101}},
      {"hover on a corner", {0, 0, 339, 339}, {{Hover, {5, 5}}}, {0, 0, 339, 339}, Qt::SizeFDiagCursor},
      {"hover on the top edge", {100, 100, 101, 101}, {{Hover, {150, 105}}}, {100, 100, 101, 101},
       Qt::SizeVerCursor},
      {"hover on the right edge", {100, 100, 101, 101}, {{Hover, {195, 150}}}, {100, 100, 101, 101},
       Qt::SizeHorCursor},
      {"hover inside away from handles", {0, 0, 339, 339}, {{Hover, {170, 170}}}, {0, 0, 339, 339},
       Qt::ArrowCursor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Many cases end without a release, so a drag left over from the last one would otherwise
    // carry on into this one.
    dialog.m_nDragMode = 0;
    dialog.m_Selection = c.start;
    Qt::MouseButtons held;
    for (const Event& e : c.events) {
      QEvent::Type type = e.kind == Press     ? QEvent::MouseButtonPress
                          : e.kind == Release ? QEvent::MouseButtonRelease
                                              : QEvent::MouseMove;
      if (e.kind == Press) held |= e.button;
      // Qt leaves the released button out of buttons() in a release event, so it is cleared before
      // the event is built.
      if (e.kind == Release) held &= ~e.button;
      // A move has no button of its own in Qt, so button() is NoButton and the held ones are
      // passed separately.
      QMouseEvent event(type, QPointF(e.at), dialog.labImage->mapToGlobal(QPointF(e.at)),
                        e.kind == Move || e.kind == Hover ? Qt::NoButton : e.button, held, Qt::NoModifier);
      QApplication::sendEvent(dialog.labImage, &event);
    }
    EXPECT_EQ(dialog.m_Selection, c.selection);
    if (c.cursor >= 0) {
      EXPECT_EQ(dialog.cursor().shape(), c.cursor);
    }
  }
  // The preview shows the selection without the marks.
  EXPECT_EQ(dialog.m_Preview.size(), QSize(64, 64));
}

class UploadTest : public ::testing::Test {
 public:
  UploadTest() : service(kKey, kSecret) {}
  void SetUp() override {
    service.AddAccountRoutes();
    ASSERT_TRUE(service.Start());
    const QString host = QString::fromStdString(service.Url(""));
    qputenv("CASTDESK_API_HOST", host.toUtf8());
    qputenv("CASTDESK_WEB_HOST", host.toUtf8());
    // The cache lies inside the temporary folder, so one Snapshot covers both the cache and the
    // files beside it.
    cache = folder.path() + "/cache";
    login = std::make_unique<DlgLogin>(nullptr, nullptr, cache);
    // The company list arrives through the event loop, so the test pumps events until it is there.
    ASSERT_TRUE(Pump([&] { return login->Account().CompanyList().size() > 0; }));
    // The key and secret are the ones the service was built with, and the host is given with its
    // port but without a scheme.
    CHttpApis::SetCompany(QString::fromStdString("127.0.0.1:" + std::to_string(service.Server().Port())),
                          QString::fromStdString(kKey), QString::fromStdString(kSecret));
    login->Account().BeginSignIn("u1", QString(), false, false);
    login->Account().Inf()["uid"] = "7";
    // The old URL is what the failure tests expect to find unchanged.
    login->Account().Inf()["avatar"] = "http://example.invalid/old.png";
    dialog = std::make_unique<DlgUpHeadImg>(nullptr);
    dialog->SetAccount(&login->Account());
    dialog->LoadImage("tok-1", WritePicture(folder.filePath("pick.png"), 400, 250));
  }
  // Runs the dialog as the header does and presses OK inside it.
  int RunAndPressOK() {
    // The click is queued before exec() blocks and runs inside the modal loop.
    QTimer::singleShot(0, dialog.get(), [this] { dialog->pbutOK->click(); });
    return dialog->exec();
  }
  AppFirst appFirst;
  OperatorService service;
  QTemporaryDir folder;
  QString cache;
  std::unique_ptr<DlgLogin> login;
  // Declared after login, so it is destroyed first and its pointer to the login's account stays
  // valid throughout.
  std::unique_ptr<DlgUpHeadImg> dialog;
};

TEST_F(UploadTest, SendsA300SquareJpegAndStoresTheNewAvatar) {
  QSignalSpy shown(dialog.get(), &DlgUpHeadImg::AvatarUploaded);
  // A 120 pixel selection is smaller than the 300 pixel result, so the picture has to be scaled
  // up.
  dialog->m_Selection = QRect(40, 60, 120, 120);
  EXPECT_EQ(RunAndPressOK(), 1);
  ASSERT_EQ(service.Calls("/api/user/uploadavatar"), 1);
  const auto uploads = service.Requests("/upload");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].files.count("upfile"), 1u);
  const auto& file = uploads[0].files.find("upfile")->second;
  EXPECT_EQ(file.filename, "head.jpg");
  QByteArray bytes = QByteArray::fromStdString(file.content);
  QBuffer buffer(&bytes);
  QImageReader reader(&buffer);
  // The format is read from the bytes themselves, not from the name head.jpg.
  EXPECT_EQ(reader.format(), "jpeg");
  const QImage received = reader.read();
  EXPECT_EQ(received.size(), QSize(300, 300));
  EXPECT_EQ(bytes, dialog->m_JpegBytes);

  EXPECT_EQ(dialog->m_strAvatarUrl, QStringLiteral("http://example.invalid/new.jpg"));
  const Json::Value& inf = login->Account().Inf();
  EXPECT_EQ(inf["avatar"].asString(), "http://example.invalid/new.jpg");
  // The path is worked out from the updated record. Names under .invalid never resolve, so the
  // cached bytes must come from the upload and not from a download of the new URL.
  QFile cached(login->avatarCachePath(inf));
  ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
  EXPECT_EQ(cached.readAll(), bytes);
  ASSERT_EQ(shown.size(), 1);
  EXPECT_TRUE(dialog->pbutOK->isEnabled());
  EXPECT_TRUE(dialog->pbutOpen->isEnabled());
}

TEST_F(UploadTest, HostileAvatarUrlChangesNothingOnDisk) {
  // None of these is an http or https address, so each must end in the error box with the old
  // avatar kept.
  const char* urls[] = {"file:///etc/passwd", "data:image/jpeg;base64,AAAA", "qrc:/x.png", "//no-scheme/a.jpg", ""};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    const auto before = Snapshot(folder.path());
    service.Inject("/upload", OperatorReply{200, OperatorService::Envelope(200, "", std::string("{\"avatar\":\"") +
                                                                                         url + "\"}")});
    BoxAnswerer boxes;
    QTimer::singleShot(0, dialog.get(), [this] { dialog->pbutOK->click(); });
    // Both timers fire inside exec(). The first click leads to the box, while this one pumps
    // events until the box has been seen and then cancels, which gives the 0 below.
    QTimer::singleShot(0, dialog.get(), [&] {
      // The failure box, then the user gives up.
      if (Pump([&] { return !boxes.Boxes().empty(); })) dialog->pbutCancel->click();
    });
    EXPECT_EQ(dialog->exec(), 0);
    ASSERT_EQ(boxes.Texts(), QStringList{QStringLiteral("上传头像错误！")});
    EXPECT_EQ(Snapshot(folder.path()), before);
    EXPECT_EQ(login->Account().Inf()["avatar"].asString(), "http://example.invalid/old.png");
    EXPECT_TRUE(dialog->pbutOK->isEnabled());
  }
  // A web URL with a hostile extension lands only as <md5>.jpg in the cache.
  for (const char* url : {"http://example.invalid/a.\\\\x", "http://example.invalid/a.abcdefghijklmnopqrstuvwxyz"}) {
    SCOPED_TRACE(url);
    const auto before = Snapshot(folder.path());
    // The C++ literal a.\\\\x puts a.\\x into the JSON, which decodes to a.\x, an extension with a
    // backslash in it. The other URL has an extension of 26 letters.
    service.Inject("/upload", OperatorReply{200, OperatorService::Envelope(200, "", std::string("{\"avatar\":\"") +
                                                                                         url + "\"}")});
    BoxAnswerer boxes;
    EXPECT_EQ(RunAndPressOK(), 1);
    EXPECT_TRUE(boxes.Texts().isEmpty()) << boxes.Texts().join(",").toStdString();
    auto after = Snapshot(folder.path());
    for (const auto& [name, bytes] : after) {
      // Only new or changed files are judged.
      if (before.count(name) && before.at(name) == bytes) continue;
      const QFileInfo info(name);
      // UsersList.json may change because the new URL is saved with the account. Anything else
      // must lie directly in the cache with a 32 character name, the length of an MD5 in hex.
      EXPECT_TRUE(info.fileName() == "UsersList.json" ||
                  (info.absolutePath() == QDir(cache).absolutePath() && info.suffix() == "jpg" &&
                   info.completeBaseName().size() == 32))
          << name.toStdString();
    }
  }
}

TEST_F(UploadTest, UploadLocationWithoutAWebPathSendsNothing) {
  // Without a path the buttons stay disabled while the box shows; a path that is not a web address
  // gives a different text and frees them at once.
  struct Case {
    std::string data;
    QString box;
    bool buttons;  // Open and OK usable again while the box shows
  } cases[] = {
      {"{}", QStringLiteral("上传头像失败！"), false},
      {"{\"path\":\"file:///etc/passwd\"}", QStringLiteral("上传头像错误！"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    service.Inject("/api/user/uploadavatar", OperatorReply{200, OperatorService::Envelope(200, "", c.data)});
    BoxAnswerer boxes;
    // Starts as the opposite of what is expected, so the case fails if the box never appears.
    bool buttons = !c.buttons;
    QTimer::singleShot(0, dialog.get(), [this] { dialog->pbutOK->click(); });
    QTimer::singleShot(0, dialog.get(), [&] {
      if (Pump([&] { return !boxes.Boxes().empty(); })) {
        buttons = dialog->pbutOK->isEnabled() && dialog->pbutOpen->isEnabled();
        dialog->close();
      }
    });
    EXPECT_EQ(dialog->exec(), 0);
    EXPECT_EQ(boxes.Texts(), QStringList{c.box});
    EXPECT_EQ(buttons, c.buttons);
    EXPECT_TRUE(dialog->pbutOK->isEnabled());  // closing gives them back
  }
  // Both cases stop after the first request, so no picture is ever posted.
  EXPECT_EQ(service.Calls("/upload"), 0);
}

TEST(DlgUpHeadImgTest, Screenshot) {
  AppFirst app;
  QTemporaryDir folder;
  DlgUpHeadImg dialog(nullptr);
  dialog.LoadImage("tok", WritePicture(folder.filePath("p.png"), 300, 200));
  dialog.m_Selection = QRect(60, 60, 150, 150);
  // The selection was set directly, without a mouse event, so the picture has to be redrawn by
  // hand to show it.
  dialog.Redraw();
  dialog.show();
  castdesk::test::SaveShot(&dialog, "dlg_up_head_img.png");
  EXPECT_FALSE(dialog.grab().isNull());
}

}  // namespace
