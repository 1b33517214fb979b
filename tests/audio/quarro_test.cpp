// The Core Audio back end over simulated devices, loaded as the front loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/front/audio_format.h"
#include "audio_test_util.h"
#include "platform/coreaudio/thread_timer.h"

using namespace audiotest;
using ca::SimulatedModel;

namespace {

// Turns a null pointer into the visible text "<null>", so that a comparison tells null from an
// empty string. ContractEdges needs that difference: with no microphone, the selected input must
// be u"", not null.
std::u16string Text(const char16_t* p) { return p ? std::u16string(p) : std::u16string(u"<null>"); }

// The back end is loaded once for the whole suite, and the simulated devices are shared as well,
// so SetUp and TearDown both clear the model to keep one test's devices out of the next.
class QuarroTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    audiotest::LoadBackEnd("libQuarro.so", &module, &quarro);
  }

  void SetUp() override { SimulatedModel().Clear(); }
  // The order matters: capture ends first, then the back end is uninitialised, and only then do
  // the devices go. The back end was given the address of the recorder, which dies with the
  // fixture right after this.
  void TearDown() override {
    quarro->EndCapture();
    quarro->UnInitRecDev();
    SimulatedModel().Clear();
  }

  // The id doubles as the device's name. An empty description keeps whatever Device() filled in,
  // so a test that needs a truly empty one has to build the spec itself.
  std::u16string Add(ca::EDataFlow flow, const std::u16string& id, uint32_t formFactor,
                     double tone = 440.0, const std::u16string& description = u"") {
    auto spec = Device(flow, id, id, formFactor, tone);
    if (!description.empty()) spec.description = description;
    // Capture devices are mono, so a second of sound is 48000 * 4 bytes. The byte counts awaited
    // in the tests below rest on this.
    if (flow == ca::eCapture) spec.format = ca::MakeFloatFormat(48000, 1);
    return SimulatedModel().AddDevice(spec);
  }

  bool Init() { return quarro->InitRecDev(&Recorder::Raw, &recorder) == 1; }

  // Keeps the order in which the back end lists the devices, so comparing the result checks the
  // order as well as the membership.
  std::vector<std::u16string> Ids(IVarnel::ECapDevType kind) {
    std::vector<std::u16string> ids;
    for (unsigned i = 0; i < quarro->DeviceCount(kind); ++i) ids.push_back(Text(quarro->DeviceInfo(kind, i).id));
    return ids;
  }

  static inline void* module = nullptr;
  static inline IVarnel* quarro = nullptr;
  Recorder recorder;
};

}  // namespace

TEST_F(QuarroTest, ContractEdges) {
  auto mix = ca::MakeFloatFormat(48000, 2);
  ca::SimDeviceSpec speakers = Device(ca::eRender, u"spk", u"Speakers", ca::Speakers);
  // With no interface name, adapterName must come back as an empty string and not as null.
  speakers.interfaceName.clear();
  SimulatedModel().AddDevice(speakers);
  EXPECT_EQ(quarro->InitRecDev(&Recorder::Mixed, &recorder), 0);  // the front's form
  ASSERT_TRUE(Init());
  EXPECT_EQ(quarro->StartCapture2(&mix.Format, nullptr), 0);

  // A kind that holds no devices, and an index one past the single output, must both give the same
  // "no device" answer.
  for (auto info : {quarro->DeviceInfo(IVarnel::CapNone, 0), quarro->DeviceInfo(IVarnel::CapOutput, 1)}) {
    audiotest::ExpectNoDevice(info);
  }
  const IVarnel::SCapDevice info = quarro->DeviceInfo(IVarnel::CapOutput, 0);
  EXPECT_EQ(info.type, IVarnel::CapOutput);
  EXPECT_EQ(Text(info.name), u"Speakers");
  ASSERT_NE(info.adapterName, nullptr);
  EXPECT_EQ(Text(info.adapterName), u"");
  EXPECT_EQ(info.volume, -1);
  ASSERT_NE(info.format, nullptr);
  EXPECT_EQ(info.format->nSamplesPerSec, 48000u);
  // 22 is the size of the extensible part that follows the 18-byte WAVEFORMATEX. Together they
  // make the 40 bytes that the RecBegin event carries in the capture test.
  EXPECT_EQ(info.format->cbSize, 22);

  EXPECT_EQ(quarro->CurrentSelected(IVarnel::CapNone), nullptr);
  EXPECT_EQ(Text(quarro->CurrentSelected(IVarnel::CapOutput)), u"spk");
  EXPECT_EQ(Text(quarro->CurrentSelected(IVarnel::CapInput)), u"");  // no microphone
  EXPECT_EQ(quarro->DeviceCount(IVarnel::CapNone), 0u);
  // Without a microphone the input kind cannot be enabled. The output kind can, but it stays off
  // until asked for.
  EXPECT_EQ(quarro->EnableType(IVarnel::CapInput, 1), 0);
  EXPECT_EQ(quarro->TypeIsEnabled(IVarnel::CapOutput), 0);
  EXPECT_EQ(quarro->EnableType(IVarnel::CapOutput, 1), 1);
  EXPECT_EQ(quarro->TypeIsEnabled(IVarnel::CapOutput), 1);
}

// A capture endpoint described as a stereo mix is listed among the outputs, behind the render
// endpoint. The form factor alone does not decide: "line" in the next test is LineLevel too and
// can be selected as an input.
TEST_F(QuarroTest, StereoMixLineIsAnOutput) {
  Add(ca::eRender, u"spk", ca::Speakers);
  Add(ca::eCapture, u"mic", ca::Microphone);
  Add(ca::eCapture, u"mix", ca::LineLevel, 440, u"Stereo Mix");
  Add(ca::eCapture, u"mix-zh", ca::LineLevel, 440, u"立体声混音");
  ASSERT_TRUE(Init());
  EXPECT_EQ(Ids(IVarnel::CapOutput), (std::vector<std::u16string>{u"spk", u"mix", u"mix-zh"}));
  EXPECT_EQ(Ids(IVarnel::CapInput), (std::vector<std::u16string>{u"mic"}));
  EXPECT_EQ(quarro->DeviceInfo(IVarnel::CapOutput, 1).type, IVarnel::CapOutput);
  EXPECT_EQ(Text(quarro->CurrentSelected(IVarnel::CapOutput)), u"spk");
  EXPECT_EQ(Text(quarro->CurrentSelected(IVarnel::CapInput)), u"mic");
}

TEST_F(QuarroTest, DefaultChoiceFollowsThePreferenceOrder) {
  // Output from capture lines only, so no default render endpoint outranks them.
  Add(ca::eCapture, u"mic", ca::Microphone);         // the default capture endpoint
  Add(ca::eCapture, u"headset-in", ca::Headset);     // the next default
  // The description "Stereo" puts these three among the outputs. They are added in the reverse of
  // the expected preference, so a choice by list order would fail.
  Add(ca::eCapture, u"headphones", ca::Headphones, 440, u"Stereo");
  Add(ca::eCapture, u"display", ca::DigitalAudioDisplayDevice, 440, u"Stereo");
  Add(ca::eCapture, u"headset", ca::Headset, 440, u"Stereo");
  Add(ca::eCapture, u"line", ca::LineLevel);
  ASSERT_TRUE(Init());
  // The removals add up. After the last step headset, mic and display are all gone, which leaves
  // headphones as the output and headset-in as the input.
  struct Step {
    std::u16string remove, output, input;
  } steps[] = {
      {u"", u"headset", u"mic"},
      {u"headset", u"display", u"mic"},
      {u"mic", u"display", u"headset-in"},  // now the default capture endpoint
      {u"display", u"headphones", u"headset-in"},
  };
  for (const Step& step : steps) {
    if (!step.remove.empty()) {
      SimulatedModel().RemoveDevice(step.remove);
      // The back end notices device changes from a thread timer. Firing it by hand makes the
      // removal known before the next selection, without waiting.
      ca::FireThreadTimers();
    }
    // Null and the empty string both ask for the default device.
    EXPECT_EQ(quarro->SelectDevice(IVarnel::CapOutput, nullptr), 1);
    EXPECT_EQ(quarro->SelectDevice(IVarnel::CapInput, u""), 1);
    EXPECT_EQ(Text(quarro->CurrentSelected(IVarnel::CapOutput)), step.output) << "after " << std::string(step.remove.begin(), step.remove.end());
    EXPECT_EQ(Text(quarro->CurrentSelected(IVarnel::CapInput)), step.input);
  }
  // An unknown id falls back to the default; a known one is taken as it is.
  EXPECT_EQ(quarro->SelectDevice(IVarnel::CapInput, u"nothing-like-it"), 1);
  EXPECT_EQ(Text(quarro->CurrentSelected(IVarnel::CapInput)), u"headset-in");
  EXPECT_EQ(quarro->SelectDevice(IVarnel::CapInput, u"line"), 1);
  EXPECT_EQ(Text(quarro->CurrentSelected(IVarnel::CapInput)), u"line");
}

TEST_F(QuarroTest, VolumesFromDecibelsAndSteps) {
  Add(ca::eRender, u"spk", ca::Speakers);
  auto mic = Device(ca::eCapture, u"mic", u"mic", ca::Microphone);
  // 96 dB over 97 positions gives steps 0 to 96, one per decibel. The level of -48 dB is halfway,
  // and 65535 / 2 = 32767.5 is expected as 32767.
  mic.minDb = -96.0f, mic.maxDb = 0.0f, mic.levelDb = -48.0f, mic.stepCount = 97;
  SimulatedModel().AddDevice(mic);
  auto flat = Device(ca::eCapture, u"flat", u"flat", ca::Microphone);
  // Maximum minus minimum is zero here, so no proportion can be worked out and the volume reads as
  // -1. Setting it is still expected to return 1.
  flat.minDb = flat.maxDb = flat.levelDb = 0.0f;  // an empty range
  SimulatedModel().AddDevice(flat);
  auto stuck = Device(ca::eCapture, u"stuck", u"stuck", ca::Microphone);
  SimulatedModel().AddDevice(stuck);
  SimulatedModel().SetFaults(u"stuck", ca::SimFaultStepIgnored);
  ASSERT_TRUE(Init());

  EXPECT_EQ(quarro->DeviceVolume(u"spk"), -1);
  EXPECT_EQ(quarro->SetDeviceVolume(u"spk", 1000), 0);
  EXPECT_EQ(quarro->DeviceVolume(u"mic"), 32767);
  EXPECT_EQ(quarro->DeviceVolume(u"flat"), -1);
  EXPECT_EQ(quarro->DeviceVolume(u"nobody"), -1);
  EXPECT_EQ(quarro->SetDeviceVolume(u"nobody", 1000), 0);
  // An empty id is refused here, whereas SelectDevice takes it as a request for the default.
  EXPECT_EQ(quarro->SetDeviceVolume(u"", 1000), 0);

  struct Case {
    int volume, stored;
    uint32_t step;
  } cases[] = {{65535, 65535, 96}, {0, 0, 0}, {32768, 32768, 48}, {-5, 0, 0}, {70000, 65535, 96}};
  for (const Case& c : cases) {
    EXPECT_EQ(quarro->SetDeviceVolume(u"mic", c.volume), 1);
    EXPECT_EQ(quarro->DeviceVolume(u"mic"), c.stored);
    ca::EndpointVolumeInfo v;
    ASSERT_EQ(SimulatedModel().GetVolume(u"mic", v), ca::S_OK);
    EXPECT_EQ(v.step, c.step) << c.volume;
  }
  // A device that ignores steps does not hold the caller.
  EXPECT_EQ(quarro->SetDeviceVolume(u"stuck", 0), 1);
  EXPECT_EQ(quarro->SetDeviceVolume(u"flat", 1000), 1);
}

TEST_F(QuarroTest, CapturesLoopbackAndMicrophoneInWholeFrames) {
  Add(ca::eRender, u"spk", ca::Speakers);
  Add(ca::eCapture, u"mic", ca::Microphone, 1000);
  auto quiet = Device(ca::eCapture, u"quiet", u"quiet", ca::LineLevel);
  quiet.description = u"Stereo Mix";
  quiet.source.kind = ca::SimSource::Silence;
  SimulatedModel().AddDevice(quiet);
  ASSERT_TRUE(Init());
  ASSERT_EQ(quarro->EnableType(IVarnel::CapOutput, 1), 1);
  ASSERT_EQ(quarro->EnableType(IVarnel::CapInput, 1), 1);
  const auto clockUs = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const int64_t startedUs = clockUs();
  ASSERT_EQ(quarro->StartCapture(), 1);
  // A second start while running also returns 1 but must not begin again, which the single
  // RecBegin per kind checked below confirms.
  EXPECT_EQ(quarro->StartCapture(), 1);
  // Both amounts are 0.2 seconds: 76800 bytes at 8 bytes a stereo frame and 38400 at 4 bytes a
  // mono frame. That is about 20 packets of 10 ms, well above the 10 required below.
  ASSERT_TRUE(WaitFor([&] { return recorder.Bytes(1) >= 48000 * 8 / 5 && recorder.Bytes(2) >= 48000 * 4 / 5; }));
  // Capture must have ended before the loop below walks recorder.events directly.
  quarro->EndCapture();
  const int64_t endedUs = clockUs();
  for (int kind : {1, 2}) {
    // Every packet carries its capture time, on the device's own clock:
    // 10 ms apart, from the start, none in the future.
    std::vector<int64_t> times;
    for (const Event& e : recorder.events) {
      if (e.type != kind) continue;
      EXPECT_NE(e.event, IVarnel::RecData) << "a packet without its time";
      if (e.event == IVarnel::RecPacket) times.push_back(e.captureUs);
    }
    ASSERT_GT(times.size(), 10u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 10000) << i;
    EXPECT_GE(times.front(), startedUs);
    // The time marks a packet's start, so its 10 ms of sound must also fit in before the end.
    EXPECT_LE(times.back() + 10000, endedUs);
    auto begins = recorder.Of(kind, IVarnel::RecBegin);
    ASSERT_EQ(begins.size(), 1u);
    ASSERT_EQ(begins[0].a, 40u);
    WAVEFORMATEX f;
    // Copies just the 18 bytes of the basic header out of the 40, leaving out the extension and
    // any padding the struct has here.
    std::memcpy(&f, begins[0].data.data(), 18);
    EXPECT_EQ(f.nChannels, kind == 1 ? 2 : 1);
    for (const Event& e : recorder.Of(kind, IVarnel::RecPacket)) EXPECT_EQ(e.a % f.nBlockAlign, 0u);
    EXPECT_EQ(recorder.Count(kind, IVarnel::RecEnd), 1);
  }

  // A line that plays nothing delivers flagged silence: begin and end, no data.
  recorder.Clear();
  ASSERT_EQ(quarro->SelectDevice(IVarnel::CapOutput, u"quiet"), 1);
  ASSERT_EQ(quarro->StartCapture(), 1);
  // The silent line gives no bytes to wait for, so the microphone's 0.2 seconds serve as the
  // clock.
  ASSERT_TRUE(WaitFor([&] { return recorder.Bytes(2) >= 48000 * 4 / 5; }));
  quarro->EndCapture();
  EXPECT_EQ(recorder.Count(1, IVarnel::RecBegin), 1);
  EXPECT_EQ(recorder.Bytes(1), 0u);
}

TEST_F(QuarroTest, UnpluggedMicrophoneIsReplacedAndReported) {
  Add(ca::eRender, u"spk", ca::Speakers);
  Add(ca::eCapture, u"mic1", ca::Microphone, 1000);
  Add(ca::eCapture, u"mic2", ca::Microphone, 700);
  ASSERT_TRUE(Init());
  quarro->EnableType(IVarnel::CapOutput, 1);
  quarro->EnableType(IVarnel::CapInput, 1);
  ASSERT_EQ(Text(quarro->CurrentSelected(IVarnel::CapInput)), u"mic1");
  ASSERT_EQ(quarro->StartCapture(), 1);
  // The first microphone must be delivering before it is unplugged, so that its RecBegin is the
  // first of the two counted later.
  ASSERT_TRUE(WaitFor([&] { return recorder.Bytes(2) > 0; }));

  EXPECT_EQ(ca::FireThreadTimers(), 1);  // nothing changed: no event
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 0);
  SimulatedModel().SetDeviceState(u"mic1", ca::DEVICE_STATE_UNPLUGGED);
  ca::FireThreadTimers();
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 1);
  EXPECT_EQ(Text(quarro->CurrentSelected(IVarnel::CapInput)), u"mic2");
  EXPECT_EQ(Ids(IVarnel::CapInput), (std::vector<std::u16string>{u"mic2"}));
  EXPECT_EQ(quarro->TypeIsEnabled(IVarnel::CapInput), 1);
  // Only the microphone was restarted, and the new one delivers; the
  // speaker's capture runs on untouched.
  EXPECT_TRUE(WaitFor([&] { return recorder.Count(2, IVarnel::RecBegin) == 2; }));
  const unsigned long before = recorder.Bytes(2);
  // 4800 * 4 bytes is 0.1 seconds of mono sound. Counting on from "before" keeps what mic1
  // delivered from passing as mic2's data.
  ASSERT_TRUE(WaitFor([&] { return recorder.Bytes(2) > before + 4800 * 4; }));
  EXPECT_EQ(SimulatedModel().StreamsOpened(u"mic2"), 1u);
  EXPECT_EQ(recorder.Count(1, IVarnel::RecBegin), 1);
  EXPECT_EQ(recorder.Count(1, IVarnel::RecEnd), 0);
  EXPECT_EQ(SimulatedModel().StreamsOpened(u"spk"), 1u);

  // A device that comes along changes the list and restarts nothing.
  Add(ca::eCapture, u"mic3", ca::Microphone, 500);
  ca::FireThreadTimers();
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 2);
  EXPECT_EQ(SimulatedModel().StreamsOpened(u"spk"), 1u);
  EXPECT_EQ(SimulatedModel().StreamsOpened(u"mic2"), 1u);
}

// A new format on the same device leaves the list as it was, so the stream restarts with a second
// RecBegin, but no device change is reported.
TEST_F(QuarroTest, FormatChangeRestartsWithoutAListEvent) {
  Add(ca::eRender, u"spk", ca::Speakers);
  ASSERT_TRUE(Init());
  quarro->EnableType(IVarnel::CapOutput, 1);
  quarro->StartCapture();
  ASSERT_TRUE(WaitFor([&] { return recorder.Bytes(1) > 0; }));
  SimulatedModel().ChangeFormat(u"spk", ca::MakeFloatFormat(44100, 2));
  ca::FireThreadTimers();
  ASSERT_TRUE(WaitFor([&] { return recorder.Count(1, IVarnel::RecBegin) == 2; }));
  auto begins = recorder.Of(1, IVarnel::RecBegin);
  WAVEFORMATEX f;
  // The second RecBegin belongs to the restarted stream and carries the new format.
  std::memcpy(&f, begins[1].data.data(), 18);
  EXPECT_EQ(f.nSamplesPerSec, 44100u);
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 0);
}

// An empty description must compare as unchanged from one check to the next. The first firing
// reports the added speaker, and the second must report nothing, or every timer tick would raise
// an event.
TEST_F(QuarroTest, DeviceWithoutDescriptionStaysListed) {
  auto spec = Device(ca::eCapture, u"bare", u"bare", ca::Microphone);
  spec.description.clear();
  SimulatedModel().AddDevice(spec);
  ASSERT_TRUE(Init());
  Add(ca::eRender, u"spk", ca::Speakers);
  ca::FireThreadTimers();
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 1);
  EXPECT_EQ(Ids(IVarnel::CapInput), (std::vector<std::u16string>{u"bare"}));
  ca::FireThreadTimers();
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 1);
}

TEST_F(QuarroTest, FailuresAreReportedOrSilent) {
  SimulatedModel().SetOpenFails(true);
  EXPECT_EQ(quarro->InitRecDev(&Recorder::Raw, &recorder), 0);
  SimulatedModel().SetOpenFails(false);

  Add(ca::eRender, u"spk", ca::Speakers);
  SimulatedModel().SetFaults(u"spk", ca::SimFaultInitialize);
  ASSERT_TRUE(Init());
  ASSERT_EQ(quarro->EnableType(IVarnel::CapOutput, 1), 1);
  ASSERT_EQ(quarro->StartCapture(), 1);
  // A fixed wait, since no event is expected that could be waited for.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  quarro->EndCapture();
  // StartCapture returned 1 although the device cannot be initialised. The failure shows only as
  // silence, without even a RecBegin or RecEnd, and the kind stays enabled.
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(quarro->TypeIsEnabled(IVarnel::CapOutput), 1);

  // A device whose properties cannot be read makes the enumeration fail.
  SimulatedModel().SetFaults(u"spk", ca::SimFaultProperties);
  // The earlier Init succeeded, so it is undone before initialisation is tried again with the
  // unreadable device.
  quarro->UnInitRecDev();
  EXPECT_EQ(quarro->InitRecDev(&Recorder::Raw, &recorder), 0);
}
