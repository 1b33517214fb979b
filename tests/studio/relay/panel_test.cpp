// The relay panel and its player thread on the offscreen platform, with
// files made by ffmpeg: statuses, frame sizes and rates, selection, the end
// of a file, refused and unreachable addresses, and selection, volume and
// mute changes while playing.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <functional>
#include <string>
#include <vector>

#include "encoder/test_util.h"
#include "fixtures/rtmp/nginx_rtmp_server.h"
#include "platform/flash/flash.h"
#include "studio/console/relay/flv_player.h"
#include "tests/fixtures/qtworld/qt_world.h"
#include "relay_clips.h"

namespace {

relaytest::Clips g_clips;
using relaytest::InOrder;

using castdesk::test::WaitUntil;

class RelayPanel : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    castdesk::test::OffscreenApp("relay_panel_tests");
    // Long enough for the frames a test waits for on a slow machine: the file
    // plays in its own time, and a busy panel shows fewer of its pictures.
    ASSERT_NO_FATAL_FAILURE(g_clips.Make("/tmp/relay_panel_XXXXXX", 6));
  }
  static void TearDownTestSuite() { g_clips.Remove(); }
  void SetUp() override {
    m_panel = new CFlvPlayer;
    m_panel->resize(140, 105);
    m_panel->show();
    QObject::connect(m_panel->Player(), &CPlayThread::statusChanged, m_panel,
                     [this](E_PlayerStatus status) { m_statuses.push_back(int(status)); });
  }
  void TearDown() override { delete m_panel; }

  bool Saw(int status) const {
    for (int s : m_statuses)
      if (s == status) return true;
    return false;
  }
  bool Closed() const {
    return !m_panel->IsOpen() && m_panel->ui.tbOpenRtmp->isVisibleTo(m_panel) && !m_panel->Player()->isRunning();
  }
  // Waits for count more frames and says how long they took (-1: they did
  // not come).
  qint64 FramesCome(int count) {
    const int before = m_panel->FramesPresented();
    QElapsedTimer timer;
    timer.start();
    if (!WaitUntil([&] { return m_panel->FramesPresented() >= before + count; }, 15000)) return -1;
    return timer.elapsed();
  }

  CFlvPlayer* m_panel = nullptr;
  std::vector<int> m_statuses;
};

TEST_F(RelayPanel, FilesPlayUnselectedThenSelectedToTheEnd) {
  for (const std::string& path : {g_clips.flv, g_clips.mp4, g_clips.oddName}) {
    SCOPED_TRACE(path);
    m_statuses.clear();
    m_panel->SetFps(25);
    int base = m_panel->FramesPresented();
    m_panel->OpenFile(QString::fromStdString(path));
    EXPECT_EQ(m_panel->Title(), QString::fromStdString(path.substr(path.rfind('/') + 1)));
    EXPECT_FALSE(m_panel->ui.tbOpenRtmp->isVisibleTo(m_panel));
    ASSERT_TRUE(WaitUntil([&] { return m_panel->FramesPresented() > base + 2; }, 15000));
    // Not selected: at most 320x240, keeping the aspect.
    EXPECT_EQ(m_panel->VideoSize(), QSize(320, 180));
    EXPECT_TRUE(InOrder(m_statuses, {1, 3, 5, 6, 8, 9, 11}));
    EXPECT_EQ(m_panel->StatusText(), QStringLiteral("正在播放..."));
    // Frames keep coming, never faster than the file's 25 a second: eight
    // take at least seven intervals of 30 a second.
    EXPECT_GE(FramesCome(8), 7 * 1000 / 30);
    ASSERT_TRUE(m_panel->SetSelected(true));
    EXPECT_TRUE(WaitUntil([&] { return m_panel->VideoSize() == QSize(1280, 720); }, 5000));
    EXPECT_GE(FramesCome(8), 7 * 1000 / 30);
    // The picture reached the panel: the test pattern is not all black.
    QImage shown = m_panel->PanelImage();
    EXPECT_NE(shown.pixelColor(70, 52), QColor(0, 0, 0));
    castdesk::test::SaveShot(m_panel, "relay_panel_playing.png");
    // The end of the file closes the panel and ends the thread.
    ASSERT_TRUE(WaitUntil([&] { return Saw(13); }, 15000));
    EXPECT_TRUE(WaitUntil([&] { return Closed(); }, 5000));
    EXPECT_EQ(m_panel->StatusText(), QStringLiteral("已到末尾"));
    EXPECT_TRUE(m_panel->VideoSize().isEmpty());
    m_panel->SetSelected(false);
  }
}

TEST_F(RelayPanel, ClickingEmitsOnlyWithAVideoSize) {
  int clicks = 0;
  QObject::connect(m_panel, &CFlvPlayer::playerSelected, [&](CFlvPlayer*) { ++clicks; });
  QTest::mouseClick(m_panel, Qt::LeftButton, {}, QPoint(20, 60));
  EXPECT_EQ(clicks, 0);
  EXPECT_FALSE(m_panel->SetSelected(true));
  m_panel->OpenFile(QString::fromStdString(g_clips.flv));
  ASSERT_TRUE(WaitUntil([&] { return m_panel->FramesPresented() > 0; }, 15000));
  QTest::mouseClick(m_panel, Qt::LeftButton, {}, QPoint(20, 60));
  EXPECT_EQ(clicks, 1);
  m_panel->on_CloseButton_clicked();
  EXPECT_TRUE(Closed());
  EXPECT_TRUE(m_panel->Url().isEmpty());
}

TEST_F(RelayPanel, UnreachableAndRefusedAddresses) {
  int port = ClosedLoopbackPort();
  ASSERT_GT(port, 0);
  // A closed port: "连接失败!!!" stays, the open buttons stay hidden, the
  // thread has ended and its reader is uninitialised.
  QString url = QStringLiteral("rtmp://127.0.0.1:%1/live/x").arg(port);
  m_panel->OpenLive(url, QStringLiteral("t"));
  ASSERT_TRUE(WaitUntil([&] { return Saw(2) && m_panel->Player()->isFinished(); }, 15000));
  QCoreApplication::processEvents();
  EXPECT_EQ(m_panel->StatusText(), QStringLiteral("连接失败!!!"));
  EXPECT_TRUE(m_panel->IsOpen());
  EXPECT_FALSE(m_panel->ui.tbOpenRtmp->isVisibleTo(m_panel));
  EXPECT_EQ(m_panel->Url(), url);
  EXPECT_EQ(m_panel->FromLiveList(), 1);
  // The ended run left no player behind.
  EXPECT_EQ(m_panel->Player()->GetBitmapInfo()->biWidth, 0);
  EXPECT_TRUE(m_panel->VideoSize().isEmpty());
  // Play does nothing until the panel is closed.
  EXPECT_TRUE(m_panel->Player()->Started());
  m_panel->on_CloseButton_clicked();
  EXPECT_FALSE(m_panel->Player()->Started());

  // Addresses the live list would never offer are not played either.
  for (const char* refused : {"RTMP://127.0.0.1/live/x", "rtmp:///live/x", "file:///etc/hostname",
                              "http://127.0.0.1/x.flv", "/etc/hostname", ""}) {
    m_panel->OpenLive(QString::fromUtf8(refused), QStringLiteral("t"));
    EXPECT_FALSE(m_panel->IsOpen()) << refused;
    EXPECT_FALSE(m_panel->Player()->Started()) << refused;
    EXPECT_EQ(m_panel->Title(), QStringLiteral("t"));
  }
}

TEST_F(RelayPanel, SelectionVolumeAndMuteWhilePlaying) {
  m_panel->SetFps(25);
  m_panel->OpenFile(QString::fromStdString(g_clips.mp4));
  ASSERT_TRUE(WaitUntil([&] { return m_panel->FramesPresented() > 0; }, 15000));
  for (int i = 0; i < 40 && m_panel->IsOpen(); ++i) {
    m_panel->SetSelected(i % 2 == 0);
    m_panel->on_hsVolume_valueChanged(i * 5 % 101);
    m_panel->ui.tbMute->setChecked(i % 3 == 0);
    m_panel->on_tbMute_clicked(i % 3 == 0);
    WaitUntil([] { return false; }, 20);
  }
  EXPECT_TRUE(WaitUntil([&] { return Closed(); }, 15000));
  // What was asked last is what the reader keeps.
  EXPECT_EQ(m_panel->Player()->GetVolume(), 39 * 5 % 101);
  EXPECT_EQ(m_panel->Player()->IsMuted(), 39 % 3 == 0 ? 1 : 0);
}

// A frame drawn before a size change reached the panel has the old size:
// it goes neither to the panel nor to the SDK.
TEST_F(RelayPanel, FramesOfAnotherSizeAreSkipped) {
  std::vector<uint8_t> small(320 * 180 * 4, 200), large(640 * 360 * 4, 200);
  for (size_t i = 3; i < small.size(); i += 4) small[i] = 255;  // opaque, as the player draws
  m_panel->PresentFrame(small.data(), 320, 180);
  EXPECT_EQ(m_panel->FramesPresented(), 0);  // no video size yet
  m_panel->SetVideoSize(320, 180);
  m_panel->PresentFrame(large.data(), 640, 360);
  EXPECT_EQ(m_panel->FramesPresented(), 0);
  m_panel->PresentFrame(small.data(), 320, 180);
  EXPECT_EQ(m_panel->FramesPresented(), 1);
  EXPECT_EQ(m_panel->PanelImage().pixelColor(70, 52), QColor(200, 200, 200));
  m_panel->SetVideoSize(0, 0);
}

TEST(RelayAddress, OnlyRtmpWithAHostIsPlayedAndLogsKeepNoKey) {
  const std::pair<const char*, bool> cases[] = {
      {"rtmp://host/live/stream", true}, {"rtmp://host:1935/live/s?token=x", true},
      {"RTMP://host/live/s", false},     {"rtmp:///live/s", false},
      {"rtmps://host/live/s", false},    {"http://host/live.flv", false},
      {"file:///etc/passwd", false},     {"/home/u/a.flv", false},
      {"", false},                       {"rtmp://", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(IsRelayAddress(QString::fromUtf8(url)), ok) << url;
  EXPECT_EQ(RelayAddressForLog(QStringLiteral("rtmp://user:pw@host:1935/live/secretkey?token=t")),
            QStringLiteral("rtmp://host:1935/live"));
  EXPECT_EQ(RelayAddressForLog(QStringLiteral("rtmp://host/app")), QStringLiteral("rtmp://host/app"));
}

TEST(RelayProbe, LeavesNoQueueOrPlayerBehind) {
  ASSERT_FALSE(flash::HasMessageQueue());
  EXPECT_TRUE(FlashPlayerAvailable());
  EXPECT_FALSE(flash::HasMessageQueue());
  flash::SetMajorVersion(9);
  EXPECT_FALSE(FlashPlayerAvailable());
  EXPECT_FALSE(flash::HasMessageQueue());
  flash::SetMajorVersion(32);
}

class RelayPanelRtmp : public RelayPanel {
 protected:
  void SetUp() override {
    std::string why;
    if (!castdesk::test::NginxRtmpServer::Available(&why)) GTEST_SKIP() << why;
    // A stream whose publisher is gone stalls; give up sooner than the 10 s.
    setenv("CASTDESK_RELAY_STALL_MS", "3000", 1);
    RelayPanel::SetUp();
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
    m_publisher = relaytest::PublishLooping(g_clips.flv, m_server.Url("live", "relay"));
    ASSERT_GT(m_publisher, 0);
    ASSERT_TRUE(m_server.WaitForPublisher("live", "relay", true, 15000));
  }
  void TearDown() override {
    if (m_panel) m_panel->on_CloseButton_clicked();
    KillChild(m_publisher);
    m_server.Stop();
    RelayPanel::TearDown();
  }
  bool Playing() {
    m_panel->SetFps(25);
    m_panel->OpenLive(QString::fromStdString(m_server.Url("live", "relay")), QStringLiteral("relay"));
    return WaitUntil([&] { return m_panel->FramesPresented() > 2; }, 20000);
  }
  castdesk::test::NginxRtmpServer m_server;
  pid_t m_publisher = -1;
};

TEST_F(RelayPanelRtmp, PlaysThenClosesWhenThePublisherIsKilled) {
  ASSERT_TRUE(Playing());
  EXPECT_TRUE(InOrder(m_statuses, {1, 3, 5, 6, 8, 9, 11}));
  EXPECT_EQ(m_panel->VideoSize(), QSize(320, 180));
  KillChild(m_publisher);
  ASSERT_TRUE(WaitUntil([&] { return Saw(18) || Saw(13); }, 30000));
  EXPECT_TRUE(WaitUntil([&] { return Closed(); }, 5000));
}

TEST_F(RelayPanelRtmp, PlaysThenClosesWhenTheServerDropsThePublisher) {
  ASSERT_TRUE(Playing());
  ASSERT_TRUE(m_server.DropPublisher("live", "relay"));
  KillChild(m_publisher);
  ASSERT_TRUE(WaitUntil([&] { return Saw(18) || Saw(13); }, 30000));
  EXPECT_TRUE(WaitUntil([&] { return Closed(); }, 5000));
}

TEST_F(RelayPanelRtmp, ClosingWhileTheServerHangsReturnsSoon) {
  ASSERT_TRUE(Playing());
  ASSERT_TRUE(m_server.Pause());
  QThread::msleep(300);
  QElapsedTimer timer;
  timer.start();
  m_panel->on_CloseButton_clicked();
  EXPECT_LT(timer.elapsed(), 2500);  // about a second; generous for a loaded machine
  EXPECT_TRUE(Closed());
  m_server.Resume();
}

}  // namespace
