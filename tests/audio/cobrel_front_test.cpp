// The audio front on the waveIn branch (an OS version below 6): libVarnel.so
// loads libCobrel.so from beside it, over simulated sound cards; the mixed
// stream's WAV copy is read back by ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "audio_test_util.h"
#include "encoder/test_util.h"
#include "platform/coreaudio/thread_timer.h"
#include "tests/fixtures/sound/wave_tools.h"
#include "wavein_cards.h"

using namespace audiotest;
using namespace wavetest;
using mm::SimulatedCards;
using Clock = std::chrono::steady_clock;

namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Probe(const std::string& path) {
  std::string out;
  RunProgram({"ffprobe", "-v", "error", "-show_entries",
              "stream=codec_name,sample_rate,channels:format=duration", "-of", "default=nw=1", path},
             &out);
  return out;
}

class CobrelFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CASTDESK_OS_VERSION", "5.1", 1);
    SimulatedCards().Clear();
    front = VarnelInstance();
  }
  void TearDown() override {
    front->EndCapture();
    front->UnInitRecDev();
    SimulatedCards().Clear();
  }

  IVarnel* front = nullptr;
  Recorder recorder;
  TempFolder folder;
};

}  // namespace

// Before a back end is loaded the front answers alone; with an OS version
// below 6 it loads the waveIn back end from beside it.
TEST_F(CobrelFrontTest, NoBackEndAnswersThenTheWaveInBranch) {
  SimulatedCards().AddCard(Card(u"Sim Audio", mm::SimMux, UsualSources()));
  EXPECT_EQ(front->DeviceCount(IVarnel::CapOutput), 0u);
  const IVarnel::SCapDevice none = front->DeviceInfo(IVarnel::CapOutput, 0);
  EXPECT_EQ(none.id, nullptr);
  EXPECT_EQ(none.format, nullptr);
  EXPECT_EQ(front->SelectDevice(IVarnel::CapOutput, nullptr), 0);
  EXPECT_EQ(front->CurrentSelected(IVarnel::CapOutput), nullptr);
  EXPECT_EQ(front->TypeIsEnabled(IVarnel::CapOutput), 0);
  EXPECT_EQ(front->EnableType(IVarnel::CapOutput, 1), 0);
  EXPECT_EQ(front->DeviceVolume(u"Sim Audio->Recording Control"), -1);
  EXPECT_EQ(front->SetDeviceVolume(u"Sim Audio->Recording Control", 5), 0);
  EXPECT_EQ(front->StartCapture(), 0);
  front->EndCapture();
  EXPECT_EQ(front->InitRecDev(&Recorder::Raw, &recorder), 0);  // the back ends' form

  ASSERT_EQ(front->InitRecDev(&Recorder::Mixed, &recorder), 1);
  EXPECT_EQ(front->DeviceCount(IVarnel::CapOutput), 1u);
  EXPECT_EQ(front->DeviceCount(IVarnel::CapInput), 2u);
  EXPECT_EQ(std::u16string(front->DeviceInfo(IVarnel::CapOutput, 0).id), Id(u"Sim Audio", u"Stereo Mix"));
  EXPECT_EQ(front->DeviceVolume(u"Sim Audio->Recording Control"), 65535);
  EXPECT_EQ(VarnelInstance(), front);
}

// A 440 Hz line input recorded into the WAV copy; half way the card is
// pulled out, and the 2 s device watch reports it.
TEST_F(CobrelFrontTest, LineInToWavAndACardPulledMidRun) {
  SimulatedCards().AddCard(
      Card(u"Sim Audio", mm::SimMixer,
           {Line(u"Stereo Mix", kAnalog, 1000.0), Line(u"Mic Volume", kMicrophone, 700.0),
            Line(u"Line Volume", kLineIn, 440.0)}));
  SimulatedCards().AddCard(Card(u"USB Audio", mm::SimMux, {Line(u"Mic", kMicrophone, 300.0)}));
  ASSERT_EQ(front->InitRecDev(&Recorder::Mixed, &recorder), 1);
  ASSERT_EQ(front->DeviceCount(IVarnel::CapInput), 3u);
  const std::u16string lineIn = Id(u"Sim Audio", u"Line Volume");
  ASSERT_EQ(front->SelectDevice(IVarnel::CapInput, lineIn.c_str()), 1);
  ASSERT_EQ(front->EnableType(IVarnel::CapInput, 1), 1);
  WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
  const std::string wav = folder.File("line-in.wav");
  ASSERT_EQ(front->StartCapture2(&format, Wide(wav).c_str()), 1);

  const auto start = Clock::now();
  const auto pullAt = start + std::chrono::milliseconds(2000);
  Clock::time_point pulled{}, noticed{};
  while (Clock::now() - start < std::chrono::milliseconds(4500)) {
    ca::PumpThreadTimers(20);
    if (pulled == Clock::time_point{} && Clock::now() >= pullAt) {
      SimulatedCards().RemoveCard(u"Sim Audio");
      pulled = Clock::now();
    }
    if (noticed == Clock::time_point{} && recorder.Count(0, IVarnel::RecDeviceChanged) > 0)
      noticed = Clock::now();
  }
  front->EndCapture();

  ASSERT_NE(noticed, Clock::time_point{}) << "the device watch did not report the pulled card";
  const auto delayMs = std::chrono::duration_cast<std::chrono::milliseconds>(noticed - pulled).count();
  EXPECT_LE(delayMs, 2000 + 250);  // one watch period, and scheduling slack
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 1);
  EXPECT_EQ(std::u16string(front->CurrentSelected(IVarnel::CapInput)), u"");
  EXPECT_EQ(front->DeviceCount(IVarnel::CapInput), 1u);

  const std::string probe = Probe(wav);
  EXPECT_EQ(ProbeValue(probe, "codec_name"), "pcm_s16le") << probe;
  EXPECT_EQ(ProbeValue(probe, "sample_rate"), "44100") << probe;
  EXPECT_EQ(ProbeValue(probe, "channels"), "2") << probe;
  const double duration = std::atof(ProbeValue(probe, "duration").c_str());
  EXPECT_GT(duration, 4.0);
  EXPECT_LT(duration, 5.0);

  // Before the pull: the line input alone, at its level; the microphone and
  // the stereo mix of the same card are not recorded.
  const std::vector<float> left = castdesk::test::LeftChannel(wav);
  EXPECT_NEAR(ToneLevel(left, 4410, 66150, 440.0, 44100.0), 0.5, 0.03);
  EXPECT_LT(ToneLevel(left, 4410, 66150, 1000.0, 44100.0), 0.02);
  EXPECT_LT(ToneLevel(left, 4410, 66150, 700.0, 44100.0), 0.02);
  EXPECT_LT(ToneLevel(left, 4410, 66150, 300.0, 44100.0), 0.02);
  // After it: nothing.
  EXPECT_LT(ToneLevel(left, left.size() - 22050, 22050, 440.0, 44100.0), 0.02);
}

// A device without format flags: the front mixes in the format the back end
// reports for it, stereo 22050 Hz.
TEST_F(CobrelFrontTest, DeviceWithoutFormatFlags) {
  mm::SimCardSpec card = Card(u"Old Card", mm::SimMux, UsualSources());
  card.formats = 0;
  SimulatedCards().AddCard(card);
  ASSERT_EQ(front->InitRecDev(&Recorder::Mixed, &recorder), 1);
  ASSERT_EQ(front->EnableType(IVarnel::CapOutput, 1), 1);
  ASSERT_EQ(std::u16string(front->CurrentSelected(IVarnel::CapOutput)), Id(u"Old Card", u"Stereo Mix"));
  const std::string wav = folder.File("old.wav");
  ASSERT_EQ(front->StartCapture2(nullptr, Wide(wav).c_str()), 1);
  ASSERT_TRUE(WaitFor([&] { return recorder.Count(0, IVarnel::RecData) >= 5; }));
  front->EndCapture();

  const std::string probe = Probe(wav);
  EXPECT_EQ(ProbeValue(probe, "sample_rate"), "22050") << probe;
  EXPECT_EQ(ProbeValue(probe, "channels"), "2") << probe;
  const std::vector<float> left = castdesk::test::LeftChannel(wav);
  EXPECT_NEAR(ToneLevel(left, 2205, 11025, 1000.0, 22050.0), 0.5, 0.03);
}
