// The waveIn back end over simulated sound cards, loaded as the front loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "audio_test_util.h"
#include "platform/coreaudio/thread_timer.h"
#include "wavein_cards.h"

using namespace audiotest;
using namespace wavetest;
using mm::SimulatedCards;

namespace {

// A null pointer becomes the text "<null>", because building a u16string from null is undefined.
// That keeps null apart from u"", which matters here: an unsupported kind answers null, while a
// kind with no line chosen answers the empty string.
std::u16string Text(const char16_t* p) { return p ? std::u16string(p) : std::u16string(u"<null>"); }

// Keeps the samples of every data event of one kind, as 16-bit left channel.
struct Samples {
  // Held while Raw stores a format or samples and while Count reads, so a test can poll for
  // progress during a capture. Tests that read left directly take it themselves.
  std::mutex mutex;
  std::vector<float> left;
  // Zero until a RecBegin of the chosen kind fills it. The zero wBitsPerSample makes Raw drop any
  // earlier data, which also keeps the division by nBlockAlign from seeing zero.
  WAVEFORMATEX format{};
  // The kind whose samples are kept. A test that listens to the input has to change it before
  // capture starts, or the data is filtered out and waiting on Count times out.
  int kind = IVarnel::CapOutput;
  // Must be set before Raw is registered, since Raw passes it on as the recorder's user pointer
  // without a check; SetUp does this.
  Recorder* events = nullptr;

  static void Raw(IVarnel::ECapDevType type, IVarnel::ERecCallBackType event, unsigned long bytes,
                  const void* data, void* user) {
    auto* self = static_cast<Samples*>(user);
    // Forwarded before the kind filter, so the recorder also counts events whose samples are not
    // kept. The one-stream test relies on this to show that no input events arrive.
    Recorder::Raw(type, event, bytes, data, self->events);
    std::lock_guard lock(self->mutex);
    if (type != self->kind) return;
    if (event == IVarnel::RecBegin) std::memcpy(&self->format, data, sizeof(WAVEFORMATEX));
    if (event != IVarnel::RecData || self->format.wBitsPerSample != 16) return;
    const auto* p = static_cast<const int16_t*>(data);
    // Bytes become frames through nBlockAlign, and the first sample of each frame is taken. A
    // 17640-byte block of 16-bit stereo gives 17640 / 4 = 4410 values, read from p[0], p[2], p[4]
    // and so on.
    for (unsigned long i = 0; i < bytes / self->format.nBlockAlign; ++i)
      self->left.push_back(float(p[i * self->format.nChannels]) / 32767.0f);
  }
  // Counts frames of one channel, so at 44100 Hz a count of 4410 means 100 ms of sound.
  size_t Count() {
    std::lock_guard lock(mutex);
    return left.size();
  }
};

// The back end object is shared by the whole suite and keeps its enabled kinds and callback
// between calls, so the tests stay independent only because TearDown brings it back to a known
// state.
class CobrelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    audiotest::LoadBackEnd("libCobrel.so", &module, &cobrel);
  }

  void SetUp() override {
    SimulatedCards().Clear();
    samples.events = &recorder;
  }
  // Back to a clean object: no kind enabled, no line chosen, no card known.
  void TearDown() override {
    // Capture ends first, so that no stream is running while the cards below are exchanged.
    cobrel->EndCapture();
    SimulatedCards().Clear();
    SimulatedCards().AddCard(Card(u"Reset", mm::SimMux, UsualSources()));
    // Hands over the recorder's callback again, since a test may have registered Samples::Raw. The
    // kinds are then switched off while a card with lines of both kinds is present, and the second
    // InitRecDev finds no card at all, so no line is left to choose.
    cobrel->InitRecDev(&Recorder::Raw, &recorder);
    cobrel->EnableType(IVarnel::CapOutput, 0);
    cobrel->EnableType(IVarnel::CapInput, 0);
    SimulatedCards().Clear();
    cobrel->InitRecDev(&Recorder::Raw, &recorder);
    cobrel->UnInitRecDev();
  }

  bool Init() { return cobrel->InitRecDev(&Recorder::Raw, &recorder) == 1; }

  // Copies the ids in device order, so comparing the result with a list also checks the order.
  // Each text is copied before the next DeviceInfo call, so nothing depends on how long the
  // returned pointer stays valid.
  std::vector<std::u16string> Ids(IVarnel::ECapDevType kind) {
    std::vector<std::u16string> ids;
    for (unsigned i = 0; i < cobrel->DeviceCount(kind); ++i)
      ids.push_back(Text(cobrel->DeviceInfo(kind, i).id));
    return ids;
  }

  static inline void* module = nullptr;
  static inline IVarnel* cobrel = nullptr;
  Recorder recorder;
  Samples samples;  // outlives a capture that a failed test left running
};

}  // namespace

TEST_F(CobrelTest, ContractEdgesAndTheDeviceRecord) {
  SimulatedCards().AddCard(Card(u"Sim Audio", mm::SimMux, UsualSources()));
  EXPECT_EQ(cobrel->InitRecDev(&Recorder::Mixed, &recorder), 0);  // the front's form
  ASSERT_TRUE(Init());
  WAVEFORMATEX f{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
  // The format is consistent (2 channels * 2 bytes = 4 per frame, 44100 * 4 = 176400 per second),
  // so the 0 is not caused by a bad format.
  EXPECT_EQ(cobrel->StartCapture2(&f, nullptr), 0);

  // The card offers one output and two inputs, so index 1 and index 2 are each the first one past
  // the end; CapNone has no devices at any index.
  for (auto info : {cobrel->DeviceInfo(IVarnel::CapNone, 0), cobrel->DeviceInfo(IVarnel::CapOutput, 1),
                    cobrel->DeviceInfo(IVarnel::CapInput, 2)}) {
    audiotest::ExpectNoDevice(info);
  }
  EXPECT_EQ(cobrel->DeviceCount(IVarnel::CapNone), 0u);
  EXPECT_EQ(cobrel->CurrentSelected(IVarnel::CapNone), nullptr);
  EXPECT_EQ(Text(cobrel->CurrentSelected(IVarnel::CapInput)), u"");  // nothing chosen yet
  EXPECT_EQ(cobrel->TypeIsEnabled(IVarnel::CapInput), 0);
  EXPECT_EQ(cobrel->SelectDevice(IVarnel::CapNone, nullptr), 0);
  EXPECT_EQ(cobrel->EnableType(IVarnel::CapNone, 1), 0);

  const IVarnel::SCapDevice mix = cobrel->DeviceInfo(IVarnel::CapOutput, 0);
  EXPECT_EQ(mix.type, IVarnel::CapOutput);
  // The display name puts the line before its card in brackets, while the id runs from the card
  // through the destination to the line. The other tests build their expected ids in this second
  // form.
  EXPECT_EQ(Text(mix.name), u"Stereo Mix(Sim Audio)");
  EXPECT_EQ(Text(mix.id), u"Sim Audio->Recording Control->Stereo Mix");
  EXPECT_EQ(Text(mix.adapterName), u"Sim Audio");
  EXPECT_EQ(Text(mix.description), u"Stereo Mix");
  EXPECT_EQ(mix.volume, 65535);
  ASSERT_NE(mix.format, nullptr);
  EXPECT_EQ(mix.format->nSamplesPerSec, 44100u);  // WAVE_FORMAT_4S16
  EXPECT_EQ(mix.format->nChannels, 2);
  EXPECT_EQ(mix.format->nBlockAlign, 4);
  EXPECT_EQ(mix.format->nAvgBytesPerSec, 176400u);

  // CurrentSelected hands out the capture's own copy.
  ASSERT_EQ(cobrel->SelectDevice(IVarnel::CapInput, u"Sim Audio->Recording Control->Line Volume"), 1);
  const char16_t* selected = cobrel->CurrentSelected(IVarnel::CapInput);
  // Called for its side effect alone: if both methods shared one text buffer, the pointer taken
  // above would now read the id of Mic Volume, which is input 0.
  cobrel->DeviceInfo(IVarnel::CapInput, 0);
  EXPECT_EQ(Text(selected), u"Sim Audio->Recording Control->Line Volume");
  // An unknown id chooses the default.
  EXPECT_EQ(cobrel->SelectDevice(IVarnel::CapInput, u"Sim Audio->nothing"), 1);
  // Line Volume was chosen just before, so this also shows that an unknown id replaces the earlier
  // choice instead of leaving it in place.
  EXPECT_EQ(Text(cobrel->CurrentSelected(IVarnel::CapInput)), Id(u"Sim Audio", u"Mic Volume"));
}

// One wave-in destination with a MUX and one source per row.
TEST_F(CobrelTest, LineClassificationByTypeAndName) {
  // Name and component type decide together: "Mic In" of the analog type is an input, while "Mic
  // Phone In" of the microphone type is neither kind.
  struct Row {
    const char16_t* name;
    DWORD type;
    int expected;  // 0 neither, 1 Output, 2 Input
  } rows[] = {
      {u"Stereo Mix", kAnalog, 1},
      {u"立体声混音", kAnalog, 1},
      {u"STEREO in", kAnalog, 1},      // "Stereo" in any case
      {u"Wave Out Mix", kWaveOut, 1},  // names no input
      {u"What U Hear", mm::MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED, 1},
      {u"mono out", kAnalog, 1},        // the not-output names are case-sensitive
      {u"Mono Mix", kAnalog, 0},        // not Output ("Mono"), then excluded
      {u"CD Player", kCompactDisc, 0},  // not Output ("CD"), then excluded
      {u"Line In", kAnalog, 2},         // "Line" keeps it an input
      {u"线路输入", kAnalog, 2},
      {u"Mic In", kAnalog, 2},  // a mixing-type source named like an input
      {u"话筒", kAnalog, 2},
      {u"麦克风阵列", kAnalog, 2},
      {u"视频音频", kAnalog, 0},
      {u"Mic Volume", kMicrophone, 2},  // only sources of the four types can be Output
      {u"Microphone", kMicrophone, 2},  // "Phone" inside "Microphone" names no telephone
      {u"FRONT MICROPHONE", kMicrophone, 2},
      {u"Mic Phone In", kMicrophone, 0},
      {u"Line Volume", kLineIn, 2},
      {u"麦克风", kMicrophone, 2},
      {u"Phone Line", kLineIn, 0},  // excluded: "Phone"
      {u"video in", kLineIn, 0},    // excluded names ignore case
      {u"辅助输入", mm::MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY, 0},
      {u"视频", kLineIn, 0},
      {u"电话", mm::MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE, 0},
      {u"Midi In", mm::MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER, 0},
      {u"PC Speaker", mm::MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER, 0},
  };
  // The rows share one MUX and one InitRecDev, so their names must differ; equal names would give
  // equal ids and the lookup below could not tell the rows apart.
  std::vector<mm::SimLineSpec> sources;
  for (const Row& row : rows) sources.push_back(Line(row.name, row.type));
  SimulatedCards().AddCard(Card(u"Sim Audio", mm::SimMux, sources));
  ASSERT_TRUE(Init());
  const auto outputs = Ids(IVarnel::CapOutput);
  const auto inputs = Ids(IVarnel::CapInput);
  for (const Row& row : rows) {
    const std::u16string id = Id(u"Sim Audio", row.name);
    // Outputs are searched first, so a line listed under both kinds would still count as 1 here.
    // The total checked after the loop catches that case: 6 outputs and 10 inputs make 16.
    const int found = std::count(outputs.begin(), outputs.end(), id) ? 1
                      : std::count(inputs.begin(), inputs.end(), id) ? 2
                                                                     : 0;
    EXPECT_EQ(found, row.expected) << std::string(id.begin(), id.end());
  }
  // Playback lines are never devices.
  EXPECT_EQ(outputs.size() + inputs.size(), 16u);
}

// Which lines of a wave-in destination are the devices.
TEST_F(CobrelTest, SelectableLinesOfADestination) {
  // Takes the line by value and returns the changed copy. A source that can only be muted makes a
  // destination without a selector offer its sources one by one instead of itself.
  auto muteOnly = [](mm::SimLineSpec line) {
    line.volumeControl = false;
    return line;
  };
  struct Row {
    const char* what;
    mm::SimCardSpec card;
    std::vector<std::u16string> inputs;
  };
  std::vector<Row> rows;
  rows.push_back({"selector: its sources",
                  Card(u"A", mm::SimMixer, UsualSources()),
                  {Id(u"A", u"Mic Volume"), Id(u"A", u"Line Volume")}});
  // The expected id has two parts, card and destination, because the destination as a whole is the
  // device and no source is named.
  rows.push_back({"no selector, adjustable sources: the destination",
                  Card(u"A", mm::SimNoList, UsualSources()),
                  {u"A->Recording Control"}});
  rows.push_back(
      {"no selector, a mute-only source: the sources",
       Card(u"A", mm::SimNoList, {Line(u"Mic Volume", kMicrophone), muteOnly(Line(u"Line Volume", kLineIn))}),
       {Id(u"A", u"Mic Volume"), Id(u"A", u"Line Volume")}});
  rows.push_back({"one connection: its source",
                  Card(u"A", mm::SimMux, {Line(u"Mic Volume", kMicrophone)}),
                  {Id(u"A", u"Mic Volume")}});
  rows.push_back(
      {"no connection: the destination", Card(u"A", mm::SimNoList, {}), {u"A->Recording Control"}});
  mm::SimCardSpec playbackOnly = Card(u"A", mm::SimMux, UsualSources());
  playbackOnly.waveIn = false;
  rows.push_back({"mixer without waveIn device: nothing", playbackOnly, {}});
  mm::SimCardSpec skipped = Card(u"A", mm::SimMux, UsualSources());
  // Destination 1 is the recording side and source 2 is Line Volume, so Mic Volume alone remains
  // in the expected list.
  skipped.destinations[1].sources[2].lineInfoFails = true;
  rows.push_back({"a source that cannot be read is left out", skipped, {Id(u"A", u"Mic Volume")}});

  for (const Row& row : rows) {
    SimulatedCards().Clear();
    SimulatedCards().AddCard(row.card);
    ASSERT_TRUE(Init());
    // An empty expected list is a real case: InitRecDev still succeeds when the card has a mixer
    // but no waveIn device.
    EXPECT_EQ(Ids(IVarnel::CapInput), row.inputs) << row.what;
    cobrel->UnInitRecDev();
  }
}

// The rows show a preference by name. A microphone or recording name beats "Line In" wherever it
// stands, and among equals the later one wins, so "Rear MIC" replaces "Front mic". With only
// digital names nothing is chosen and SelectDevice answers 0.
TEST_F(CobrelTest, DefaultInputChoice) {
  struct Row {
    std::vector<const char16_t*> names;
    const char16_t* chosen;  // null: none
  } rows[] = {
      {{u"Line In", u"Mic Volume"}, u"Mic Volume"},  // a microphone before a line
      {{u"Mic Volume", u"Line In"}, u"Mic Volume"},
      {{u"Front mic", u"Rear MIC", u"Line In"}, u"Rear MIC"},  // the last one wins
      {{u"Line In", u"Rec Level"}, u"Rec Level"},
      {{u"Capture", u"Line In"}, u"Capture"},
      {{u"线路输入", u"麦克风"}, u"麦克风"},
      {{u"录音", u"Digital In"}, u"录音"},
      {{u"Digital In", u"SPDIF In"}, nullptr},
  };
  for (size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(r);
    const Row& row = rows[r];
    std::vector<mm::SimLineSpec> sources;
    // The sources are given the same microphone type, so the choice between them can rest only on
    // name and position.
    for (const char16_t* name : row.names) sources.push_back(Line(name, kMicrophone));
    SimulatedCards().Clear();
    SimulatedCards().AddCard(Card(u"Sim Audio", mm::SimMux, sources));
    ASSERT_TRUE(Init());
    EXPECT_EQ(cobrel->SelectDevice(IVarnel::CapInput, nullptr), row.chosen ? 1 : 0);
    EXPECT_EQ(Text(cobrel->CurrentSelected(IVarnel::CapInput)),
              row.chosen ? Id(u"Sim Audio", row.chosen) : u"");
    cobrel->UnInitRecDev();
  }
  // Output: the first line of the first waveIn device.
  SimulatedCards().Clear();
  SimulatedCards().AddCard(Card(u"First", mm::SimMux, {Line(u"Mic Volume", kMicrophone)}));
  SimulatedCards().AddCard(
      Card(u"Second", mm::SimMux, {Line(u"Wave Mix", kWaveOut), Line(u"Stereo Mix", kAnalog)}));
  ASSERT_TRUE(Init());
  // An empty id asks for the default just as null does. The card "First" has no output line and is
  // passed over, and on "Second" Wave Mix wins over Stereo Mix because it comes first.
  EXPECT_EQ(cobrel->SelectDevice(IVarnel::CapOutput, u""), 1);
  EXPECT_EQ(Text(cobrel->CurrentSelected(IVarnel::CapOutput)), Id(u"Second", u"Wave Mix"));
}

TEST_F(CobrelTest, SteersAMuxCard) {
  mm::SimCardSpec card = Card(u"Sim Audio", mm::SimMux, UsualSources());
  // With the items reversed, the list runs Line Volume, Mic Volume, Stereo Mix. Steering by source
  // index would pick the wrong item for the first and last sources.
  card.destinations[1].listItemsReversed = true;  // items matched by name, not by place
  SimulatedCards().AddCard(card);
  ASSERT_TRUE(Init());
  // The MUX starts on its first item, here the last source.
  ASSERT_EQ(cobrel->SelectDevice(IVarnel::CapInput, Id(u"Sim Audio", u"Mic Volume").c_str()), 1);
  EXPECT_EQ(SimulatedCards().Selected(u"Sim Audio", 1),
            std::vector<std::u16string>{u"Line Volume"});  // untouched while disabled
  // Enabling the kind is what applies the stored choice to the card: the MUX item moves and the
  // other recording sources are muted.
  ASSERT_EQ(cobrel->EnableType(IVarnel::CapInput, 1), 1);
  EXPECT_EQ(SimulatedCards().Selected(u"Sim Audio", 1), std::vector<std::u16string>{u"Mic Volume"});
  EXPECT_TRUE(SimulatedCards().Muted(u"Sim Audio", 1, 0));   // Stereo Mix
  EXPECT_FALSE(SimulatedCards().Muted(u"Sim Audio", 1, 1));  // Mic Volume
  EXPECT_TRUE(SimulatedCards().Muted(u"Sim Audio", 1, 2));   // Line Volume
  // Playback side: wave on, the inputs off (no echo of what is recorded), CD untouched.
  EXPECT_FALSE(SimulatedCards().Muted(u"Sim Audio", 0, 0));
  // Destination 0 is the playback side, with its sources in the order wave, microphone, line in,
  // CD.
  EXPECT_TRUE(SimulatedCards().Muted(u"Sim Audio", 0, 1));
  EXPECT_TRUE(SimulatedCards().Muted(u"Sim Audio", 0, 2));
  EXPECT_FALSE(SimulatedCards().Muted(u"Sim Audio", 0, 3));

  // Both kinds on one MUX: it takes the Output line; the inputs are played
  // back so that the mix carries them.
  ASSERT_EQ(cobrel->SelectDevice(IVarnel::CapOutput, Id(u"Sim Audio", u"Stereo Mix").c_str()), 1);
  // Input is still enabled at this point, so both kinds now compete for a selector that holds a
  // single item.
  ASSERT_EQ(cobrel->EnableType(IVarnel::CapOutput, 1), 1);
  EXPECT_EQ(SimulatedCards().Selected(u"Sim Audio", 1), std::vector<std::u16string>{u"Stereo Mix"});
  EXPECT_FALSE(SimulatedCards().Muted(u"Sim Audio", 1, 0));
  EXPECT_TRUE(SimulatedCards().Muted(u"Sim Audio", 1, 2));
  EXPECT_FALSE(SimulatedCards().Muted(u"Sim Audio", 0, 1));
  EXPECT_FALSE(SimulatedCards().Muted(u"Sim Audio", 0, 2));

  // Without item names the sources stand in for them, in their own order.
  SimulatedCards().AddCard(Card(u"Plain Card", mm::SimMux, UsualSources()));
  SimulatedCards().SetFaults(u"Plain Card", mm::SimCardListTextFail);
  cobrel->UnInitRecDev();
  ASSERT_TRUE(Init());
  // Input stays enabled across UnInitRecDev and InitRecDev, so this choice steers the new card at
  // once and no EnableType call is needed.
  ASSERT_EQ(cobrel->SelectDevice(IVarnel::CapInput, Id(u"Plain Card", u"Mic Volume").c_str()), 1);
  EXPECT_EQ(SimulatedCards().Selected(u"Plain Card", 1), std::vector<std::u16string>{u"Mic Volume"});
}

TEST_F(CobrelTest, SteersAMixerCardAndACardWithoutSelector) {
  SimulatedCards().AddCard(Card(u"Mixer Card", mm::SimMixer, UsualSources()));
  auto muteOnly = UsualSources();
  // Needed for the Mute Card to offer its sources by name: with adjustable sources, a destination
  // without a selector is itself the device, and the Line Volume id would not exist.
  for (auto& line : muteOnly) line.volumeControl = false;
  SimulatedCards().AddCard(Card(u"Mute Card", mm::SimNoList, muteOnly));
  ASSERT_TRUE(Init());

  // A MIXER records both kinds of one card.
  ASSERT_EQ(cobrel->SelectDevice(IVarnel::CapOutput, Id(u"Mixer Card", u"Stereo Mix").c_str()), 1);
  ASSERT_EQ(cobrel->SelectDevice(IVarnel::CapInput, Id(u"Mixer Card", u"Mic Volume").c_str()), 1);
  ASSERT_EQ(cobrel->EnableType(IVarnel::CapOutput, 1), 1);
  ASSERT_EQ(cobrel->EnableType(IVarnel::CapInput, 1), 1);
  // Enabling Input adds its line beside the output line instead of replacing it, as happens on a
  // MUX. Line Volume belongs to neither choice and is muted.
  EXPECT_EQ(SimulatedCards().Selected(u"Mixer Card", 1),
            (std::vector<std::u16string>{u"Stereo Mix", u"Mic Volume"}));
  EXPECT_FALSE(SimulatedCards().Muted(u"Mixer Card", 1, 0));
  EXPECT_FALSE(SimulatedCards().Muted(u"Mixer Card", 1, 1));
  EXPECT_TRUE(SimulatedCards().Muted(u"Mixer Card", 1, 2));

  // Without a selector, muting picks the line.
  cobrel->EnableType(IVarnel::CapOutput, 0);
  // Input is still enabled from the steps above, so the choice takes effect immediately on the
  // newly chosen card.
  ASSERT_EQ(cobrel->SelectDevice(IVarnel::CapInput, Id(u"Mute Card", u"Line Volume").c_str()), 1);
  EXPECT_TRUE(SimulatedCards().Muted(u"Mute Card", 1, 0));
  EXPECT_TRUE(SimulatedCards().Muted(u"Mute Card", 1, 1));
  EXPECT_FALSE(SimulatedCards().Muted(u"Mute Card", 1, 2));
}

TEST_F(CobrelTest, ChosenDestinationKeepsItsSourcesAudible) {
  auto sources = UsualSources();
  // The three tones are added together in the recording. At 0.2 each the peak is at most 0.6,
  // which leaves room below full scale; clipping would distort the measured levels.
  for (auto& line : sources) line.signal.amplitude = 0.2;
  SimulatedCards().AddCard(Card(u"Sim Audio", mm::SimNoList, sources));
  ASSERT_TRUE(Init());
  // No SelectDevice call comes before this one: enabling a kind without a chosen line takes the
  // default, here the destination itself.
  ASSERT_EQ(cobrel->EnableType(IVarnel::CapInput, 1), 1);
  ASSERT_EQ(Text(cobrel->CurrentSelected(IVarnel::CapInput)), u"Sim Audio->Recording Control");
  for (int s = 0; s < 3; ++s) EXPECT_FALSE(SimulatedCards().Muted(u"Sim Audio", 1, s)) << s;
  samples.kind = IVarnel::CapInput;
  // A second InitRecDev exchanges the callback while the enabled kind is kept, so capture can
  // start without another EnableType.
  ASSERT_EQ(cobrel->InitRecDev(&Samples::Raw, &samples), 1);
  ASSERT_EQ(cobrel->StartCapture(), 1);
  // 4410 frames are 100 ms, which hold whole periods of the three tones (100 at 1000 Hz, 44 at 440
  // Hz, 70 at 700 Hz), so one tone does not leak into the level of another.
  ASSERT_TRUE(WaitFor([&] { return samples.Count() >= 4410; }));
  cobrel->EndCapture();
  std::lock_guard lock(samples.mutex);
  for (double hz : {1000.0, 440.0, 700.0})
    EXPECT_NEAR(Goertzel(samples.left, 0, 4410, hz, 44100.0), 0.2, 0.01) << hz;
}

// Output and Input on one mixer: one waveIn stream, kind 1, carrying both lines.
TEST_F(CobrelTest, OneStreamWhenBothKindsShareAMixer) {
  SimulatedCards().AddCard(Card(u"Sim Audio", mm::SimMixer, UsualSources()));
  SimulatedCards().AddCard(
      Card(u"USB Audio", mm::SimMux, {Line(u"Mic", kMicrophone, 300.0), Line(u"Line", kLineIn)}));
  ASSERT_EQ(cobrel->InitRecDev(&Samples::Raw, &samples), 1);
  ASSERT_EQ(cobrel->SelectDevice(IVarnel::CapOutput, Id(u"Sim Audio", u"Stereo Mix").c_str()), 1);
  ASSERT_EQ(cobrel->SelectDevice(IVarnel::CapInput, Id(u"Sim Audio", u"Mic Volume").c_str()), 1);
  ASSERT_EQ(cobrel->EnableType(IVarnel::CapOutput, 1), 1);
  ASSERT_EQ(cobrel->EnableType(IVarnel::CapInput, 1), 1);
  ASSERT_EQ(cobrel->StartCapture(), 1);
  // A repeated start answers 1 as well but opens nothing more, which the stream count below
  // confirms.
  EXPECT_EQ(cobrel->StartCapture(), 1);
  EXPECT_EQ(SimulatedCards().OpenStreams(u"Sim Audio"), 1);
  // Half a second is 22050 frames, or five blocks of 4410, and covers exactly the range measured
  // below.
  ASSERT_TRUE(WaitFor([&] { return samples.Count() >= 44100 / 2; }));
  EXPECT_EQ(recorder.Count(IVarnel::CapOutput, IVarnel::RecBegin), 1);
  EXPECT_EQ(recorder.Count(IVarnel::CapInput, IVarnel::RecBegin), 0);
  EXPECT_EQ(recorder.Count(IVarnel::CapInput, IVarnel::RecData), 0);
  const auto begins = recorder.Of(IVarnel::CapOutput, IVarnel::RecBegin);
  // 18 bytes is the size of a packed WAVEFORMATEX, and the event carries the whole structure as
  // its data.
  ASSERT_EQ(begins[0].a, 18u);
  WAVEFORMATEX format;
  std::memcpy(&format, begins[0].data.data(), 18);
  EXPECT_EQ(format.nSamplesPerSec, 44100u);
  // 44100 frames * 4 bytes = 176400 bytes per second, so a tenth of a second is 17640.
  for (const Event& e : recorder.Of(IVarnel::CapOutput, IVarnel::RecData)) EXPECT_EQ(e.a, 17640u);  // 100 ms
  {
    std::lock_guard lock(samples.mutex);
    EXPECT_NEAR(Goertzel(samples.left, 0, 22050, 1000.0, 44100.0), 0.5, 0.02);  // Stereo Mix
    EXPECT_NEAR(Goertzel(samples.left, 0, 22050, 440.0, 44100.0), 0.5, 0.02);   // Mic Volume
    EXPECT_LT(Goertzel(samples.left, 0, 22050, 700.0, 44100.0), 0.01);          // Line Volume
  }

  // Input moves to another card: two streams, one per kind.
  ASSERT_EQ(cobrel->SelectDevice(IVarnel::CapInput, u"USB Audio->Recording Control->Mic"), 1);
  EXPECT_EQ(SimulatedCards().OpenStreams(u"Sim Audio"), 1);
  EXPECT_EQ(SimulatedCards().OpenStreams(u"USB Audio"), 1);
  ASSERT_TRUE(WaitFor([&] { return recorder.Count(IVarnel::CapInput, IVarnel::RecData) >= 1; }));
  cobrel->EndCapture();
  EXPECT_EQ(SimulatedCards().OpenStreams(u"Sim Audio"), 0);
  EXPECT_EQ(SimulatedCards().OpenStreams(u"USB Audio"), 0);
  // Begins and ends are compared with each other instead of with a fixed number, so the check
  // holds whether or not the output stream was restarted when the input moved away.
  EXPECT_EQ(recorder.Count(IVarnel::CapOutput, IVarnel::RecEnd),
            recorder.Count(IVarnel::CapOutput, IVarnel::RecBegin));
  EXPECT_EQ(recorder.Count(IVarnel::CapInput, IVarnel::RecEnd), 1);
}

// A device that reports no format flags records in stereo 22050 Hz, 16 bits.
TEST_F(CobrelTest, DeviceWithoutFormatFlags) {
  mm::SimCardSpec card = Card(u"Old Card", mm::SimMux, UsualSources());
  card.formats = 0;
  SimulatedCards().AddCard(card);
  ASSERT_TRUE(Init());
  const IVarnel::SCapDevice info = cobrel->DeviceInfo(IVarnel::CapInput, 0);
  ASSERT_NE(info.format, nullptr);
  EXPECT_EQ(info.format->wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(info.format->nSamplesPerSec, 22050u);
  EXPECT_EQ(info.format->nChannels, 2);
  EXPECT_EQ(info.format->wBitsPerSample, 16);
  EXPECT_EQ(info.format->nBlockAlign, 4);
  EXPECT_EQ(info.format->nAvgBytesPerSec, 88200u);
  ASSERT_EQ(cobrel->EnableType(IVarnel::CapInput, 1), 1);
  ASSERT_EQ(cobrel->StartCapture(), 1);
  ASSERT_TRUE(WaitFor([&] { return recorder.Count(IVarnel::CapInput, IVarnel::RecData) >= 2; }));
  cobrel->EndCapture();
  const auto begins = recorder.Of(IVarnel::CapInput, IVarnel::RecBegin);
  ASSERT_EQ(begins.size(), 1u);
  // The begin event must match the format from DeviceInfo in all 18 bytes, so a caller may prepare
  // from the device record before capture starts.
  EXPECT_EQ(std::memcmp(begins[0].data.data(), info.format, 18), 0);
  // At 22050 Hz stereo a second takes 88200 bytes, so the 100 ms block is 8820.
  for (const Event& e : recorder.Of(IVarnel::CapInput, IVarnel::RecData)) EXPECT_EQ(e.a, 8820u);

  // The four flags in their order of preference.
  struct Row {
    // Stereo goes before rate: 2S16 with 4M16 gives 22050 Hz stereo, not 44100 Hz mono. 1S16 is
    // not among the four, so beside 2M16 it is ignored, and with 4S08 it leads to the same 22050
    // Hz stereo fallback as no flags at all.
    DWORD flags;
    uint32_t rate;
    uint16_t channels;
  } rows[] = {{mm::WAVE_FORMAT_4S16 | mm::WAVE_FORMAT_4M16, 44100, 2},
              {mm::WAVE_FORMAT_2S16 | mm::WAVE_FORMAT_4M16, 22050, 2},
              {mm::WAVE_FORMAT_4M16 | mm::WAVE_FORMAT_2M16, 44100, 1},
              {mm::WAVE_FORMAT_2M16 | mm::WAVE_FORMAT_1S16, 22050, 1},
              {mm::WAVE_FORMAT_1S16 | mm::WAVE_FORMAT_4S08, 22050, 2}};
  for (const Row& row : rows) {
    SimulatedCards().Clear();
    card.formats = row.flags;
    SimulatedCards().AddCard(card);
    ASSERT_TRUE(Init());
    const WAVEFORMATEX* f = cobrel->DeviceInfo(IVarnel::CapInput, 0).format;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->nSamplesPerSec, row.rate) << row.flags;
    EXPECT_EQ(f->nChannels, row.channels) << row.flags;
    EXPECT_EQ(f->nAvgBytesPerSec, row.rate * row.channels * 2u) << row.flags;
  }
}

TEST_F(CobrelTest, DeviceThatCannotBeOpenedStaysClosed) {
  SimulatedCards().AddCard(Card(u"Sim Audio", mm::SimMux, UsualSources()));
  SimulatedCards().SetFaults(u"Sim Audio", mm::SimCardOpenFails);
  ASSERT_TRUE(Init());
  ASSERT_EQ(cobrel->EnableType(IVarnel::CapInput, 1), 1);
  // The start answers 1 although no stream opens, so a caller cannot tell from the result; the
  // missing RecBegin event is the sign.
  EXPECT_EQ(cobrel->StartCapture(), 1);
  EXPECT_EQ(SimulatedCards().StreamsOpened(u"Sim Audio"), 0);
  EXPECT_EQ(recorder.Count(IVarnel::CapInput, IVarnel::RecBegin), 0);
}

TEST_F(CobrelTest, DeviceWatch) {
  SimulatedCards().AddCard(Card(u"Sim Audio", mm::SimMux, UsualSources()));
  ASSERT_TRUE(Init());
  // Fires the watch by hand, so the test need not wait for its period. The result 1 shows that a
  // single timer is set after InitRecDev.
  EXPECT_EQ(ca::FireThreadTimers(), 1);
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 0);  // nothing changed

  // A card that fails its first query is read on the second.
  SimulatedCards().SetFaults(u"Sim Audio", mm::SimCardCapsFailOnce);
  ca::FireThreadTimers();
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 0);

  SimulatedCards().AddCard(
      Card(u"USB Audio", mm::SimMux, {Line(u"Mic", kMicrophone), Line(u"Line", kLineIn)}));
  ca::FireThreadTimers();
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 1);
  // Two inputs of Sim Audio and two of USB Audio: the list has already been read again by the time
  // the change is reported.
  EXPECT_EQ(cobrel->DeviceCount(IVarnel::CapInput), 4u);

  // Same count, other capabilities: a card was swapped.
  SimulatedCards().RemoveCard(u"USB Audio");
  SimulatedCards().AddCard(Card(u"Other Audio", mm::SimMux, {Line(u"Mic", kMicrophone)}));
  ca::FireThreadTimers();
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 2);
  EXPECT_EQ(Ids(IVarnel::CapInput).back(), u"Other Audio->Recording Control->Mic");

  // The card being recorded goes: its capture stops and loses its line.
  ASSERT_EQ(cobrel->SelectDevice(IVarnel::CapInput, u"Other Audio->Recording Control->Mic"), 1);
  ASSERT_EQ(cobrel->EnableType(IVarnel::CapInput, 1), 1);
  ASSERT_EQ(cobrel->StartCapture(), 1);
  ASSERT_TRUE(WaitFor([&] { return recorder.Count(IVarnel::CapInput, IVarnel::RecData) >= 1; }));
  SimulatedCards().RemoveCard(u"Other Audio");
  // Beyond reporting the change, this firing ends the capture, clears the chosen line and disables
  // the kind, so a later card is not recorded unless it is chosen and enabled again.
  ca::FireThreadTimers();
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 3);
  EXPECT_EQ(Text(cobrel->CurrentSelected(IVarnel::CapInput)), u"");
  EXPECT_EQ(cobrel->TypeIsEnabled(IVarnel::CapInput), 0);
  EXPECT_EQ(recorder.Count(IVarnel::CapInput, IVarnel::RecEnd), 1);  // the end event keeps its kind
  EXPECT_EQ(cobrel->DeviceCount(IVarnel::CapInput), 2u);

  // A card whose capabilities cannot be read is left out until they can.
  SimulatedCards().AddCard(Card(u"Flaky Audio", mm::SimMux, {Line(u"Mic", kMicrophone)}));
  SimulatedCards().SetFaults(u"Flaky Audio", mm::SimCardCapsFail);
  ca::FireThreadTimers();
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 3);
  EXPECT_EQ(cobrel->DeviceCount(IVarnel::CapInput), 2u);
  // Once the capabilities can be read, the card counts as newly arrived: one more change event,
  // and its microphone brings the inputs from 2 to 3.
  SimulatedCards().SetFaults(u"Flaky Audio", 0);
  ca::FireThreadTimers();
  EXPECT_EQ(recorder.Count(0, IVarnel::RecDeviceChanged), 4);
  EXPECT_EQ(cobrel->DeviceCount(IVarnel::CapInput), 3u);

  cobrel->UnInitRecDev();
  EXPECT_EQ(ca::FireThreadTimers(), 0);  // the watch is gone
}

TEST_F(CobrelTest, Volumes) {
  mm::SimCardSpec card = Card(u"Sim Audio", mm::SimMux, UsualSources());
  card.destinations[1].sources[2].volumeControl = false;  // Line Volume: mute only
  card.destinations[1].volume = 50000;
  SimulatedCards().AddCard(card);
  ASSERT_TRUE(Init());
  struct Read {
    const char16_t* id;
    // Two different failures: -1 when the id has too few parts or names no destination on a known
    // card, and 0 when the card itself is unknown. A result of 0 can therefore also be a level
    // turned fully down.
    int volume;
  } reads[] = {{u"Sim Audio", -1},                       // one part
               {u"No Such Card->Recording Control", 0},  // unknown mixer
               {u"Sim Audio->Recording Control", 50000},
               {u"Sim Audio->Recording Control->Mic Volume", 50000},  // the destination's level
               {u"Sim Audio->Nothing", -1}};
  for (const Read& r : reads) EXPECT_EQ(cobrel->DeviceVolume(r.id), r.volume) << std::u16string(r.id).size();

  EXPECT_EQ(cobrel->SetDeviceVolume(u"Sim Audio", 100), 0);
  EXPECT_EQ(cobrel->SetDeviceVolume(u"No Such Card->Recording Control", 100), 0);
  EXPECT_EQ(cobrel->SetDeviceVolume(u"Sim Audio->Nothing", 100), 0);
  EXPECT_EQ(cobrel->SetDeviceVolume(u"Sim Audio->Recording Control->Line Volume", 100), 0);  // no level

  EXPECT_EQ(cobrel->SetDeviceVolume(u"Sim Audio->Recording Control", 32768), 1);
  // Source index -1 stands for the destination itself, and indices from 0 for its sources.
  EXPECT_EQ(SimulatedCards().Volume(u"Sim Audio", 1, -1), 32768);
  EXPECT_EQ(cobrel->DeviceVolume(u"Sim Audio->Recording Control"), 32768);
  EXPECT_EQ(cobrel->SetDeviceVolume(u"Sim Audio->Recording Control", 70000), 1);  // limited
  EXPECT_EQ(cobrel->DeviceVolume(u"Sim Audio->Recording Control"), 65535);

  // An input's level is also set where the card plays inputs back; muting
  // the recording does not mute the speakers.
  EXPECT_EQ(cobrel->SetDeviceVolume(u"Sim Audio->Recording Control->Mic Volume", 0), 1);
  EXPECT_EQ(SimulatedCards().Volume(u"Sim Audio", 1, 1), 0);
  EXPECT_TRUE(SimulatedCards().Muted(u"Sim Audio", 1, -1));
  EXPECT_EQ(SimulatedCards().Volume(u"Sim Audio", 0, 1), 0);      // Speakers: Mic
  EXPECT_EQ(SimulatedCards().Volume(u"Sim Audio", 0, 2), 0);      // Speakers: Line In
  EXPECT_EQ(SimulatedCards().Volume(u"Sim Audio", 0, 0), 65535);  // Speakers: Wave
  EXPECT_FALSE(SimulatedCards().Muted(u"Sim Audio", 0, -1));
  // Any level above zero has to lift the mute set by the previous call, or the input would stay
  // silent at 40000.
  EXPECT_EQ(cobrel->SetDeviceVolume(u"Sim Audio->Recording Control->Mic Volume", 40000), 1);
  EXPECT_FALSE(SimulatedCards().Muted(u"Sim Audio", 1, -1));
  EXPECT_EQ(SimulatedCards().Volume(u"Sim Audio", 1, 1), 40000);
  EXPECT_EQ(SimulatedCards().Volume(u"Sim Audio", 0, 1), 40000);
  // The Output line is not an input: the playback side keeps its level.
  EXPECT_EQ(cobrel->SetDeviceVolume(u"Sim Audio->Recording Control->Stereo Mix", 1000), 1);
  EXPECT_EQ(SimulatedCards().Volume(u"Sim Audio", 1, 0), 1000);
  EXPECT_EQ(SimulatedCards().Volume(u"Sim Audio", 0, 1), 40000);
}
