// The card model and the mixer calls over it.
#include <algorithm>
#include <cstring>

#include "platform/winmm/cards_internal.h"
#include "platform/winmm/pulse_card.h"

namespace mm {
namespace internal {

namespace {
// Bounds one whole mute call, connecting included.
constexpr int kPulseTimeoutMs = 3000;
// Declared ahead because the Model constructor builds a line before the definition below.
Line BuildLine(const SimLineSpec& spec, DWORD destination, DWORD source, bool isSource, DWORD& nextControlId);
}  // namespace

Model::Model() {
  if (!PulseCardWanted()) return;
  // One speaker destination with a mute control; its value lives in the server.
  auto card = std::make_shared<Card>();
  card->pulse = true;
  card->spec.name = u"PulseAudio";
  // Keeps the card out of WaveInCount and WaveInCard: it takes up a mixer id but no recording
  // device id.
  card->spec.waveIn = false;
  SimLineSpec speakers;
  speakers.name = u"Speakers";
  speakers.componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
  // The server calls behind this card cover the mute alone, so no volume control is offered.
  speakers.volumeControl = false;
  card->spec.destinations.push_back(speakers);
  DWORD nextControlId = 1;
  card->destinations.push_back(BuildLine(speakers, 0, 0, false, nextControlId));
  cards.push_back(std::move(card));
}

Model& TheModel() {
  // Never destroyed: streams and back ends may still use it while statics end.
  static Model* model = new Model();
  return *model;
}

std::shared_ptr<Card> WaveInCard(UINT deviceId) {
  if (deviceId == WAVE_MAPPER) deviceId = 0;
  UINT next = 0;
  for (const auto& card : TheModel().cards) {
    if (!card->spec.waveIn) continue;
    // The id counts only cards with waveIn set. With cards A (unset), B and C (both set), waveIn
    // id 1 gives C, whose mixer id is 2.
    if (next++ == deviceId) return card;
  }
  return nullptr;
}

UINT WaveInCount() {
  UINT count = 0;
  for (const auto& card : TheModel().cards) count += card->spec.waveIn ? 1 : 0;
  return count;
}

namespace {

const Control* FindControl(const Line& line, DWORD type) {
  for (const Control& control : line.controls)
    if (control.info.dwControlType == type) return &control;
  return nullptr;
}

// Position of a volume control between its bounds, 0..1.
double VolumeFraction(const Line& line) {
  const Control* volume = FindControl(line, MIXERCONTROL_CONTROLTYPE_VOLUME);
  // A line without a volume control passes its signal at full level.
  if (!volume) return 1.0;
  const double low = volume->info.Bounds.dwMinimum, high = volume->info.Bounds.dwMaximum;
  // Equal bounds would divide by zero below, so such a control counts as full level.
  if (high <= low) return 1.0;
  LONG largest = 0;
  for (LONG v : volume->values) largest = std::max(largest, v);
  // The loudest channel decides. With bounds 0..65535 and channel values 16384 and 32768 the
  // result is 32768 / 65535, about 0.5.
  return std::clamp((DWORD(largest) - low) / (high - low), 0.0, 1.0);
}

bool IsMuted(const Line& line) {
  // BuildLine gives a mute control one uniform value, so the first entry speaks for all channels
  // of the line.
  const Control* mute = FindControl(line, MIXERCONTROL_CONTROLTYPE_MUTE);
  return mute && !mute->values.empty() && mute->values[0] != 0;
}

const Control* ListControl(const Line& line) {
  // Comparing the class bits instead of the full type matches a MUX and a MIXER alike.
  for (const Control& control : line.controls)
    if ((control.info.dwControlType & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_LIST)
      return &control;
  return nullptr;
}

void CopyName(char16_t* to, size_t capacity, const std::u16string& from) {
  // The capacity includes the terminator and must be at least 1: a capacity of 16 keeps up to 15
  // UTF-16 units and cuts the rest.
  const size_t n = std::min(from.size(), capacity - 1);
  std::memcpy(to, from.data(), n * sizeof(char16_t));
  to[n] = 0;
}

void SetControlNames(Control& control, const std::u16string& name) {
  CopyName(control.info.szName, MIXER_LONG_NAME_CHARS, name);
  CopyName(control.info.szShortName, MIXER_SHORT_NAME_CHARS, name);
}

// Builds a line and, by recursion, its sources. Control ids come from the shared counter in the
// order volume, mute, controls of the sources, list. A destination with volume and mute takes 1
// and 2, two sources with the same pair take 3 to 6, and the list takes 7. Ids stay unique within
// a card as long as the caller passes the same counter for every destination.
Line BuildLine(const SimLineSpec& spec, DWORD destination, DWORD source, bool isSource,
               DWORD& nextControlId) {
  Line line;
  line.destination = destination;
  line.source = source;
  line.isSource = isSource;
  // The source index sits in the high word and the destination in the low one: source 2 of
  // destination 1 is 0x00020001, destination 1 itself 0xFFFF0001. FindLineById relies on the two
  // forms not meeting, which holds for up to 65535 sources per destination.
  line.lineId = isSource ? (source << 16) | destination : 0xFFFF0000u | destination;
  line.componentType = spec.componentType;
  // Zero channels would leave the volume control without values, so the line is taken as mono.
  line.channels = spec.channels == 0 ? 1 : spec.channels;
  line.name = spec.name;
  line.infoFails = spec.lineInfoFails;
  line.signal = spec.signal;
  if (spec.volumeControl) {
    Control c;
    c.info.cbStruct = sizeof(MIXERCONTROLW);
    c.info.dwControlID = nextControlId++;
    c.info.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
    // A line with several channels keeps one value for each, and the cleared flag tells the caller
    // so.
    c.info.fdwControl = line.channels == 1 ? MIXERCONTROL_CONTROLF_UNIFORM : 0;
    c.info.Bounds.dwMinimum = spec.volumeMinimum;
    c.info.Bounds.dwMaximum = spec.volumeMaximum;
    c.info.Metrics.cSteps = 192;
    SetControlNames(c, u"Volume");
    c.channels = line.channels;
    c.values.assign(c.channels, LONG(spec.volume));
    line.controls.push_back(c);
  }
  if (spec.muteControl) {
    Control c;
    c.info.cbStruct = sizeof(MIXERCONTROLW);
    c.info.dwControlID = nextControlId++;
    c.info.dwControlType = MIXERCONTROL_CONTROLTYPE_MUTE;
    c.info.fdwControl = MIXERCONTROL_CONTROLF_UNIFORM;
    c.info.Bounds.dwMinimum = 0;
    c.info.Bounds.dwMaximum = 1;
    SetControlNames(c, u"Mute");
    c.values.assign(1, spec.muted ? 1 : 0);
    line.controls.push_back(c);
  }
  for (size_t s = 0; s < spec.sources.size(); ++s)
    line.sources.push_back(BuildLine(spec.sources[s], destination, DWORD(s), true, nextControlId));
  if (spec.list != SimNoList && !spec.sources.empty()) {
    Control c;
    c.info.cbStruct = sizeof(MIXERCONTROLW);
    c.info.dwControlID = nextControlId++;
    c.info.dwControlType =
        spec.list == SimMux ? MIXERCONTROL_CONTROLTYPE_MUX : MIXERCONTROL_CONTROLTYPE_MIXER;
    // MULTIPLE makes CheckShape demand the exact item count and permits the list text query.
    // UNIFORM goes with channels staying at 1, so the values hold one entry per item.
    c.info.fdwControl = MIXERCONTROL_CONTROLF_UNIFORM | MIXERCONTROL_CONTROLF_MULTIPLE;
    c.info.cMultipleItems = DWORD(spec.sources.size());
    c.info.Bounds.dwMinimum = 0;
    c.info.Bounds.dwMaximum = 1;
    SetControlNames(c, spec.list == SimMux ? u"Recording Source" : u"Recording Mix");
    c.items = DWORD(spec.sources.size());
    for (int s = 0; s < int(spec.sources.size()); ++s) line.itemSources.push_back(s);
    // Item order then differs from source order: with three sources, item 0 names source 2. Code
    // that reads the list must go through itemSources to reach a source.
    if (spec.listItemsReversed) std::reverse(line.itemSources.begin(), line.itemSources.end());
    // A MUX starts on its first item, a MIXER with every item.
    c.values.assign(c.items, spec.list == SimMux ? 0 : 1);
    if (spec.list == SimMux) c.values[0] = 1;
    line.controls.push_back(c);
  }
  return line;
}

std::shared_ptr<Card> FindCard(const std::u16string& name) {
  // The first card with the name wins, as AddCard does not refuse a repeated one. Stored names are
  // cut to MAXPNAMELEN - 1 units, so a longer search name finds nothing.
  for (const auto& card : TheModel().cards)
    if (card->spec.name == name) return card;
  return nullptr;
}

Line* FindLine(Card& card, int destination, int source) {
  // A negative source selects the destination itself. The result points into the card's own
  // vectors, so the caller must keep the card alive and hold the lock while using it.
  if (destination < 0 || size_t(destination) >= card.destinations.size()) return nullptr;
  Line& d = card.destinations[size_t(destination)];
  if (source < 0) return &d;
  return size_t(source) < d.sources.size() ? &d.sources[size_t(source)] : nullptr;
}

Line* FindLineById(Card& card, DWORD lineId) {
  for (Line& d : card.destinations) {
    if (d.lineId == lineId) return &d;
    for (Line& s : d.sources)
      if (s.lineId == lineId) return &s;
  }
  return nullptr;
}

// The control of that id and the line it belongs to.
Control* FindControlById(Card& card, DWORD controlId, Line** owner) {
  // The owner is written on a match alone, so callers may read it only after a non-null result.
  auto search = [&](Line& line) -> Control* {
    for (Control& c : line.controls)
      if (c.info.dwControlID == controlId) {
        *owner = &line;
        return &c;
      }
    return nullptr;
  };
  for (Line& d : card.destinations) {
    if (Control* c = search(d)) return c;
    for (Line& s : d.sources)
      if (Control* c = search(s)) return c;
  }
  return nullptr;
}

// Under the lock: the mixer a mixer object names.
Card* ResolveMixer(HMIXEROBJ object, DWORD flags, MMRESULT* error) {
  // The same value is an index or a handle depending on the type bits. This reading as a number
  // serves the two index kinds; the handle branch converts the object again at full width.
  const UINT id = UINT(reinterpret_cast<UINT_PTR>(object));
  const DWORD type = flags & MIXER_OBJECTF_TYPEMASK;
  Model& model = TheModel();
  if (type == MIXER_OBJECTF_MIXER) {
    // Callers get a raw pointer, good only while they hold the lock: the card list may own the
    // last reference, and a removal would free the card.
    if (id < model.cards.size()) return model.cards[id].get();
    *error = MMSYSERR_BADDEVICEID;
    return nullptr;
  }
  if (type == MIXER_OBJECTF_WAVEIN) {
    if (auto card = WaveInCard(id)) return card.get();
    *error = MMSYSERR_BADDEVICEID;
    return nullptr;
  }
  if (type == MIXER_OBJECTF_HMIXER) {
    const auto it = model.handles.find(reinterpret_cast<uintptr_t>(object));
    // A handle outlives the removal of its card. The table entry keeps the Card in memory, but
    // calls through it fail from then on, and the entry stays until mixerClose.
    if (it != model.handles.end() && !it->second->removed.load()) return it->second.get();
    *error = MMSYSERR_INVALHANDLE;
    return nullptr;
  }
  *error = (type & MIXER_OBJECTF_HANDLE) ? MMSYSERR_INVALHANDLE : MMSYSERR_INVALFLAG;
  // Other handle kinds, such as a waveIn handle, end as an invalid handle. Other index kinds, such
  // as a waveOut id, end as an invalid flag.
  return nullptr;
}

void FillLineInfo(const Card& card, const Line& line, MIXERLINEW* out) {
  // The structure is both query and answer. The caller's size is saved across the clearing, while
  // the query fields are lost, so the line must have been looked up before this call.
  const DWORD cbStruct = out->cbStruct;
  std::memset(out, 0, sizeof(MIXERLINEW));
  out->cbStruct = cbStruct;
  out->dwDestination = line.destination;
  out->dwSource = line.isSource ? line.source : 0;
  out->dwLineID = line.lineId;
  out->fdwLine = MIXERLINE_LINEF_ACTIVE | (line.isSource ? MIXERLINE_LINEF_SOURCE : 0);
  out->dwComponentType = line.componentType;
  out->cChannels = line.channels;
  // A destination reports how many sources it has, which is the range of dwSource for a source
  // query on it. A source has none of its own.
  out->cConnections = line.isSource ? 0 : DWORD(line.sources.size());
  out->cControls = DWORD(line.controls.size());
  CopyName(out->szName, MIXER_LONG_NAME_CHARS, line.name);
  CopyName(out->szShortName, MIXER_SHORT_NAME_CHARS, line.name);
  if (line.componentType == MIXERLINE_COMPONENTTYPE_DST_WAVEIN && card.spec.waveIn)
    out->Target.dwType = MIXERLINE_TARGETTYPE_WAVEIN;
  else if (line.componentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT)
    out->Target.dwType = MIXERLINE_TARGETTYPE_WAVEOUT;
  // The driver's ids and the card name are filled in for every line, also where dwType stays 0,
  // the undefined target.
  out->Target.wMid = card.spec.mid;
  out->Target.wPid = card.spec.pid;
  out->Target.vDriverVersion = card.spec.driverVersion;
  CopyName(out->Target.szPname, MAXPNAMELEN, card.spec.name);
}

}  // namespace

// Takes the first wave-in destination and lists those of its sources that are selected, unmuted
// and not silent. The list is empty when the card has no such destination or that destination is
// muted. Sources come in source order, whatever the order of the list items.
std::vector<RecordedSignal> RecordedSignals(const Card& card) {
  std::vector<RecordedSignal> out;
  for (const Line& d : card.destinations) {
    if (d.componentType != MIXERLINE_COMPONENTTYPE_DST_WAVEIN) continue;
    if (IsMuted(d)) return out;
    const double master = VolumeFraction(d);
    const Control* list = ListControl(d);
    for (size_t s = 0; s < d.sources.size(); ++s) {
      const Line& source = d.sources[s];
      if (list) {
        // Without a list control this test is skipped and every source counts as selected.
        bool selected = false;
        for (DWORD i = 0; i < list->items; ++i) {
          // An item's number is not its source's number. In a reversed list of three, source 0 is
          // found at item 2.
          if (d.itemSources[i] != int(s)) continue;
          for (DWORD c = 0; c < list->channels; ++c) selected |= list->values[i * list->channels + c] != 0;
        }
        if (!selected) continue;
      }
      if (IsMuted(source) || source.signal.kind == SimSignal::Silence) continue;
      // The two levels multiply: a destination at 0.5 and a source at 0.5 give a gain of 0.25.
      out.push_back({source.signal, master * VolumeFraction(source)});
    }
    // Later wave-in destinations are not looked at, since a card's recording comes from one.
    return out;
  }
  return out;
}

}  // namespace internal

using namespace internal;

// ---------------------------------------------------------------- model

void SimulatedCardModel::AddCard(const SimCardSpec& spec) {
  auto card = std::make_shared<Card>();
  card->spec = spec;
  // Cut to what szPname can hold, so the name reported to callers and the name used for lookups
  // agree.
  if (card->spec.name.size() >= MAXPNAMELEN) card->spec.name.resize(MAXPNAMELEN - 1);
  DWORD nextControlId = 1;
  for (size_t d = 0; d < spec.destinations.size(); ++d)
    card->destinations.push_back(BuildLine(spec.destinations[d], DWORD(d), 0, false, nextControlId));
  // The card is built before the lock is taken, which is possible because nothing else can reach
  // it until it joins the list.
  std::lock_guard lock(TheModel().mutex);
  TheModel().cards.push_back(std::move(card));
}

bool SimulatedCardModel::RemoveCard(const std::u16string& name) {
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  for (auto it = model.cards.begin(); it != model.cards.end(); ++it) {
    if ((*it)->spec.name != name) continue;
    (*it)->removed.store(true);
    // Open handles share the card, so erasing drops just the model's reference; the flag set
    // before it is what makes those handles fail. Cards after this one move down by one mixer id.
    model.cards.erase(it);
    return true;
  }
  return false;
}

void SimulatedCardModel::Clear() {
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  // Open handles stay in their table, now naming removed cards, and still have to be closed. A
  // PulseAudio card goes too and does not come back, because the Model is constructed once per
  // process.
  for (auto& card : model.cards) card->removed.store(true);
  model.cards.clear();
}

bool SimulatedCardModel::SetFaults(const std::u16string& name, uint32_t faults) {
  std::lock_guard lock(TheModel().mutex);
  auto card = FindCard(name);
  // Replaces the whole set of faults, so passing 0 ends all earlier ones.
  if (card) card->faults = faults;
  return card != nullptr;
}

bool SimulatedCardModel::SetSignal(const std::u16string& name, int destination, int source,
                                   const SimSignal& signal) {
  std::lock_guard lock(TheModel().mutex);
  auto card = FindCard(name);
  Line* line = card ? FindLine(*card, destination, source) : nullptr;
  // Takes effect at the next RecordedSignals call, which copies the signal afresh.
  if (line) line->signal = signal;
  return line != nullptr;
}

bool SimulatedCardModel::Muted(const std::u16string& name, int destination, int source) {
  std::lock_guard lock(TheModel().mutex);
  auto card = FindCard(name);
  const Line* line = card ? FindLine(*card, destination, source) : nullptr;
  // False also stands for an unknown card, an unknown line, or a line without a mute control.
  return line && IsMuted(*line);
}

int64_t SimulatedCardModel::Volume(const std::u16string& name, int destination, int source) {
  std::lock_guard lock(TheModel().mutex);
  auto card = FindCard(name);
  const Line* line = card ? FindLine(*card, destination, source) : nullptr;
  const Control* volume = line ? FindControl(*line, MIXERCONTROL_CONTROLTYPE_VOLUME) : nullptr;
  // -1 tells a missing card, line or control apart from a volume of 0. Otherwise the result is the
  // raw value of the loudest channel, not a fraction of the range.
  if (!volume) return -1;
  LONG largest = 0;
  for (LONG v : volume->values) largest = std::max(largest, v);
  return largest;
}

std::vector<std::u16string> SimulatedCardModel::Selected(const std::u16string& name, int destination) {
  std::vector<std::u16string> out;
  std::lock_guard lock(TheModel().mutex);
  auto card = FindCard(name);
  const Line* line = card ? FindLine(*card, destination, -1) : nullptr;
  const Control* list = line ? ListControl(*line) : nullptr;
  if (!list) return out;
  for (DWORD i = 0; i < list->items; ++i) {
    bool on = false;
    for (DWORD c = 0; c < list->channels; ++c) on |= list->values[i * list->channels + c] != 0;
    // Names come in item order, so a reversed list of sources A, B, C with all items on gives C,
    // B, A.
    if (on) out.push_back(line->sources[size_t(line->itemSources[i])].name);
  }
  return out;
}

int SimulatedCardModel::OpenStreams(const std::u16string& name) {
  std::lock_guard lock(TheModel().mutex);
  auto card = FindCard(name);
  // A removed card is no longer found by its name, so this gives 0 for it whatever its counter
  // holds.
  return card ? card->openStreams : 0;
}

int SimulatedCardModel::StreamsOpened(const std::u16string& name) {
  std::lock_guard lock(TheModel().mutex);
  auto card = FindCard(name);
  return card ? card->streamsOpened : 0;
}

int SimulatedCardModel::ControlWrites(const std::u16string& name) {
  std::lock_guard lock(TheModel().mutex);
  auto card = FindCard(name);
  // mixerSetControlDetails adds one for each write it stores. Rejected requests and the PulseAudio
  // mute, which returns earlier, add nothing.
  return card ? card->controlWrites : 0;
}

SimulatedCardModel& SimulatedCards() {
  static SimulatedCardModel model;
  return model;
}

// ---------------------------------------------------------------- mixer calls

UINT mixerGetNumDevs() {
  std::lock_guard lock(TheModel().mutex);
  return UINT(TheModel().cards.size());
}

MMRESULT mixerOpen(HMIXER* mixer, UINT id, DWORD_PTR, DWORD_PTR, DWORD flags) {
  if (!mixer) return MMSYSERR_INVALPARAM;
  *mixer = nullptr;
  // Opening goes by mixer index alone. A waveIn id has to be turned into one first, through
  // mixerGetID.
  if ((flags & MIXER_OBJECTF_TYPEMASK) != MIXER_OBJECTF_MIXER) return MMSYSERR_INVALFLAG;
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  if (id >= model.cards.size()) return MMSYSERR_BADDEVICEID;
  // Numbers count up from 0x1000 and a closed one is not handed out again, so a stale handle does
  // not come to name another card. The table entry holds a share in the card.
  const uintptr_t handle = model.nextHandle++;
  model.handles[handle] = model.cards[id];
  *mixer = reinterpret_cast<HMIXER>(handle);
  return MMSYSERR_NOERROR;
}

MMRESULT mixerClose(HMIXER mixer) {
  Model& model = TheModel();
  std::lock_guard lock(model.mutex);
  // Only the handle table is consulted, so the handle of a removed card can still be closed.
  // Closing twice gives an invalid handle.
  return model.handles.erase(reinterpret_cast<uintptr_t>(mixer)) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

MMRESULT mixerGetID(HMIXEROBJ object, UINT* mixerId, DWORD flags) {
  if (!mixerId) return MMSYSERR_INVALPARAM;
  std::lock_guard lock(TheModel().mutex);
  MMRESULT error = MMSYSERR_NOERROR;
  Card* card = ResolveMixer(object, flags, &error);
  if (!card) return error;
  const auto& cards = TheModel().cards;
  // Cards do not store their index, so it is found by address. If card 0 has no wave input and
  // card 1 has, waveIn id 0 gives mixer id 1.
  for (size_t i = 0; i < cards.size(); ++i)
    if (cards[i].get() == card) *mixerId = UINT(i);
  return MMSYSERR_NOERROR;
}

MMRESULT mixerGetDevCapsW(UINT_PTR mixerId, MIXERCAPSW* caps, UINT capsBytes) {
  if (!caps || capsBytes == 0) return MMSYSERR_INVALPARAM;
  std::lock_guard lock(TheModel().mutex);
  const auto& cards = TheModel().cards;
  if (mixerId >= cards.size()) return MMSYSERR_BADDEVICEID;
  Card& card = *cards[mixerId];
  // The one-time fault is tested first and cleared by the call that reports it. The next call
  // succeeds unless the lasting fault is set as well.
  if (card.faults & SimCardCapsFailOnce) {
    card.faults &= ~uint32_t(SimCardCapsFailOnce);
    return MMSYSERR_NODRIVER;
  }
  if (card.faults & SimCardCapsFail) return MMSYSERR_NODRIVER;
  MIXERCAPSW full{};
  full.wMid = card.spec.mid;
  full.wPid = card.spec.pid;
  full.vDriverVersion = card.spec.driverVersion;
  CopyName(full.szPname, MAXPNAMELEN, card.spec.name);
  full.cDestinations = DWORD(card.destinations.size());
  // A smaller buffer gets the leading part of the structure; in a larger one the bytes beyond it
  // are left alone.
  std::memcpy(caps, &full, std::min<size_t>(capsBytes, sizeof(full)));
  return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineInfoW(HMIXEROBJ object, MIXERLINEW* line, DWORD flags) {
  if (!line || line->cbStruct < sizeof(MIXERLINEW)) return MMSYSERR_INVALPARAM;
  std::lock_guard lock(TheModel().mutex);
  MMRESULT error = MMSYSERR_NOERROR;
  Card* card = ResolveMixer(object, flags, &error);
  if (!card) return error;
  const Line* found = nullptr;
  // Each query reads its own input field of the caller's structure. FillLineInfo overwrites them
  // all, so it runs only after the line is settled.
  switch (flags & MIXER_GETLINEINFOF_QUERYMASK) {
    case MIXER_GETLINEINFOF_DESTINATION:
      if (line->dwDestination >= card->destinations.size()) return MIXERR_INVALLINE;
      found = &card->destinations[line->dwDestination];
      break;
    case MIXER_GETLINEINFOF_SOURCE:
      if (line->dwDestination >= card->destinations.size() ||
          line->dwSource >= card->destinations[line->dwDestination].sources.size())
        return MIXERR_INVALLINE;
      found = &card->destinations[line->dwDestination].sources[line->dwSource];
      break;
    case MIXER_GETLINEINFOF_LINEID:
      found = FindLineById(*card, line->dwLineID);
      break;
    case MIXER_GETLINEINFOF_COMPONENTTYPE:
      // The first line of that type, destinations before their sources.
      for (const Line& d : card->destinations)
        if (!found && d.componentType == line->dwComponentType) found = &d;
      for (const Line& d : card->destinations)
        for (const Line& src : d.sources)
          if (!found && src.componentType == line->dwComponentType) found = &src;
      break;
    default:
      return MMSYSERR_INVALFLAG;
  }
  // A line set to fail does so whichever query found it, yet its controls can still be read
  // through its line id.
  if (!found || found->infoFails) return MIXERR_INVALLINE;
  FillLineInfo(*card, *found, line);
  return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineControlsW(HMIXEROBJ object, MIXERLINECONTROLSW* controls, DWORD flags) {
  // cbmxctrl is the caller's distance between entries. It may be larger than the structure, but a
  // smaller one would make the entries overlap.
  if (!controls || controls->cbStruct < sizeof(MIXERLINECONTROLSW) || !controls->pamxctrl ||
      controls->cbmxctrl < sizeof(MIXERCONTROLW))
    return MMSYSERR_INVALPARAM;
  std::lock_guard lock(TheModel().mutex);
  MMRESULT error = MMSYSERR_NOERROR;
  Card* card = ResolveMixer(object, flags, &error);
  if (!card) return error;
  switch (flags & MIXER_GETLINECONTROLSF_QUERYMASK) {
    case MIXER_GETLINECONTROLSF_ALL: {
      const Line* line = FindLineById(*card, controls->dwLineID);
      if (!line) return MIXERR_INVALLINE;
      // The count must equal the cControls that mixerGetLineInfoW reports. A line without controls
      // is refused even when the caller asks for 0.
      if (controls->cControls != line->controls.size() || line->controls.empty()) return MMSYSERR_INVALPARAM;
      auto* to = reinterpret_cast<uint8_t*>(controls->pamxctrl);
      for (const Control& c : line->controls) {
        std::memcpy(to, &c.info, sizeof(MIXERCONTROLW));
        to += controls->cbmxctrl;
      }
      return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYTYPE: {
      const Line* line = FindLineById(*card, controls->dwLineID);
      if (!line) return MIXERR_INVALLINE;
      // Searches this line alone: a destination query does not see the controls of its sources.
      const Control* c = FindControl(*line, controls->dwControlType);
      if (!c) return MIXERR_INVALCONTROL;
      std::memcpy(controls->pamxctrl, &c->info, sizeof(MIXERCONTROLW));
      return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYID: {
      Line* owner = nullptr;
      const Control* c = FindControlById(*card, controls->dwControlID, &owner);
      if (!c) return MIXERR_INVALCONTROL;
      // The caller named only the control, so the line it belongs to is written back.
      controls->dwLineID = owner->lineId;
      std::memcpy(controls->pamxctrl, &c->info, sizeof(MIXERCONTROLW));
      return MMSYSERR_NOERROR;
    }
    default:
      return MMSYSERR_INVALFLAG;
  }
}

namespace {

// Checks a details request against the control: cChannels 1 or every
// channel; a list control's item count exactly.
MMRESULT CheckShape(const Control& control, const MIXERCONTROLDETAILS& details) {
  if (details.cChannels != 1 && details.cChannels != control.channels) return MMSYSERR_INVALPARAM;
  const bool multiple = control.info.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE;
  // A list of three sources needs a count of exactly 3, while a plain control accepts 0 or 1.
  if (multiple ? details.cMultipleItems != control.items : details.cMultipleItems > 1)
    return MMSYSERR_INVALPARAM;
  return MMSYSERR_NOERROR;
}

// The PulseAudio card's mute control: its value lives in the server and is
// asked for without holding the model's lock.
bool IsPulseMute(HMIXEROBJ object, DWORD flags, const MIXERCONTROLDETAILS& details) {
  // The lock ends with this function, so the caller can wait for the server without stalling other
  // users of the model. A lookup error is dropped here: false sends the request down the ordinary
  // path, which meets the same error and returns it.
  std::lock_guard lock(TheModel().mutex);
  MMRESULT error = MMSYSERR_NOERROR;
  Card* card = ResolveMixer(object, flags, &error);
  if (!card || !card->pulse) return false;
  Line* owner = nullptr;
  const Control* control = FindControlById(*card, details.dwControlID, &owner);
  return control && control->info.dwControlType == MIXERCONTROL_CONTROLTYPE_MUTE;
}

// The control a details request names, with its card and line, its shape
// checked; a null control with the error to return. Under the model's lock.
struct DetailsTarget {
  Control* control = nullptr;
  Card* card = nullptr;
  Line* owner = nullptr;
  MMRESULT error = MMSYSERR_NOERROR;
};
DetailsTarget FindDetailsTarget(HMIXEROBJ object, DWORD flags, const MIXERCONTROLDETAILS& details) {
  DetailsTarget found;
  found.card = ResolveMixer(object, flags, &found.error);
  if (!found.card) return found;
  Control* control = FindControlById(*found.card, details.dwControlID, &found.owner);
  if (!control) {
    found.error = MIXERR_INVALCONTROL;
    return found;
  }
  // The control stays null until its shape has passed, so testing it alone tells success. Card and
  // owner may be set beside an error.
  if ((found.error = CheckShape(*control, details)) == MMSYSERR_NOERROR) found.control = control;
  return found;
}

MMRESULT CheckPulseMuteShape(const MIXERCONTROLDETAILS& details) {
  // The server path leaves before FindDetailsTarget and so needs its own check. The size test
  // makes sure that the buffer holds the one LONG copied.
  if (details.cChannels != 1 || details.cMultipleItems > 1 || details.cbDetails < sizeof(LONG))
    return MMSYSERR_INVALPARAM;
  return MMSYSERR_NOERROR;
}

}  // namespace

MMRESULT mixerGetControlDetailsW(HMIXEROBJ object, MIXERCONTROLDETAILS* details, DWORD flags) {
  if (!details || details->cbStruct < sizeof(MIXERCONTROLDETAILS) || !details->paDetails)
    return MMSYSERR_INVALPARAM;
  // Only value queries go to the server; other query kinds for the same control continue with the
  // model.
  if ((flags & MIXER_GETCONTROLDETAILSF_QUERYMASK) == MIXER_GETCONTROLDETAILSF_VALUE &&
      IsPulseMute(object, flags, *details)) {
    if (const MMRESULT shape = CheckPulseMuteShape(*details); shape != MMSYSERR_NOERROR) return shape;
    const int muted = PulseDefaultSinkMuted(kPulseTimeoutMs);
    // An unreachable server is an error, so that it is not mistaken for an unmuted speaker.
    if (muted < 0) return MMSYSERR_ERROR;
    const LONG value = muted;
    std::memcpy(details->paDetails, &value, sizeof(value));
    return MMSYSERR_NOERROR;
  }
  std::lock_guard lock(TheModel().mutex);
  const auto [control, card, owner, error] = FindDetailsTarget(object, flags, *details);
  if (!control) return error;

  if ((flags & MIXER_GETCONTROLDETAILSF_QUERYMASK) == MIXER_GETCONTROLDETAILSF_LISTTEXT) {
    if (!(control->info.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE)) return MMSYSERR_INVALPARAM;
    if (card->faults & SimCardListTextFail) return MMSYSERR_NOTSUPPORTED;
    if (details->cbDetails < sizeof(MIXERCONTROLDETAILS_LISTTEXTW)) return MMSYSERR_INVALPARAM;
    auto* to = static_cast<uint8_t*>(details->paDetails);
    for (DWORD i = 0; i < control->items; ++i) {
      // Text i describes the same source as value i, because both follow item order and
      // itemSources does the mapping.
      const Line& source = owner->sources[size_t(owner->itemSources[i])];
      MIXERCONTROLDETAILS_LISTTEXTW text{};
      // The line id lets the caller go on from an item to its source with a line id query.
      text.dwParam1 = source.lineId;
      text.dwParam2 = source.componentType;
      CopyName(text.szName, MIXER_LONG_NAME_CHARS, source.name);
      std::memcpy(to, &text, sizeof(text));
      to += details->cbDetails;
    }
    return MMSYSERR_NOERROR;
  }
  if ((flags & MIXER_GETCONTROLDETAILSF_QUERYMASK) != MIXER_GETCONTROLDETAILSF_VALUE)
    return MMSYSERR_INVALFLAG;
  if (details->cbDetails < sizeof(DWORD)) return MMSYSERR_INVALPARAM;
  auto* to = static_cast<uint8_t*>(details->paDetails);
  for (DWORD i = 0; i < control->items; ++i) {
    for (DWORD c = 0; c < details->cChannels; ++c) {
      // With cChannels 1 a stereo control reports its first channel: values 100 and 200 read as
      // 100. With 2 channels both follow, each cbDetails bytes after the last.
      const LONG value = control->values[i * control->channels + std::min(c, control->channels - 1)];
      std::memcpy(to, &value, sizeof(value));
      to += details->cbDetails;
    }
  }
  return MMSYSERR_NOERROR;
}

MMRESULT mixerSetControlDetails(HMIXEROBJ object, MIXERCONTROLDETAILS* details, DWORD flags) {
  if (!details || details->cbStruct < sizeof(MIXERCONTROLDETAILS) || !details->paDetails ||
      details->cbDetails < sizeof(DWORD))
    return MMSYSERR_INVALPARAM;
  if ((flags & MIXER_SETCONTROLDETAILSF_QUERYMASK) != MIXER_SETCONTROLDETAILSF_VALUE)
    return MMSYSERR_INVALFLAG;
  if (IsPulseMute(object, flags, *details)) {
    if (const MMRESULT shape = CheckPulseMuteShape(*details); shape != MMSYSERR_NOERROR) return shape;
    LONG value;
    // Copied bytewise, as the caller's buffer is untyped and may not be aligned for a LONG.
    std::memcpy(&value, details->paDetails, sizeof(value));
    if (!PulseSetDefaultSinkMute(value != 0, kPulseTimeoutMs)) return MMSYSERR_ERROR;
    return MMSYSERR_NOERROR;
  }
  std::lock_guard lock(TheModel().mutex);
  const DetailsTarget found = FindDetailsTarget(object, flags, *details);
  if (!found.control) return found.error;
  Control* control = found.control;
  Card* card = found.card;

  // One value per channel, or one for every channel.
  std::vector<LONG> values(control->values.size());
  // New values gather in a separate vector and replace the control's own at the end, so a request
  // refused halfway leaves the old setting whole.
  const auto* from = static_cast<const uint8_t*>(details->paDetails);
  const DWORD type = control->info.dwControlType;
  const bool isList = (type & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_LIST;
  const bool isSwitch = (type & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_SWITCH;
  DWORD selectedItems = 0;
  for (DWORD i = 0; i < control->items; ++i) {
    bool itemOn = false;
    for (DWORD c = 0; c < details->cChannels; ++c) {
      LONG value;
      std::memcpy(&value, from, sizeof(value));
      from += details->cbDetails;
      if (isList || isSwitch) {
        // Any nonzero input is stored as 1, keeping switches and list items within their bounds of
        // 0 and 1.
        value = value != 0;
      } else if (DWORD(value) < control->info.Bounds.dwMinimum ||
                 DWORD(value) > control->info.Bounds.dwMaximum) {
        // The comparison is unsigned, so a negative value turns into a very large one: with bounds
        // 0..65535, -1 is refused too.
        return MIXERR_INVALVALUE;
      }
      itemOn |= value != 0;
      if (details->cChannels == 1) {
        // A single value spreads over the channels: 500 sent to a stereo volume stores 500 and
        // 500.
        for (DWORD k = 0; k < control->channels; ++k) values[i * control->channels + k] = value;
      } else {
        values[i * control->channels + c] = value;
      }
    }
    // Counts items, not channel values, so an item switched on in several channels still counts
    // once for the MUX check.
    selectedItems += itemOn ? 1 : 0;
  }
  // A MUX records exactly one source.
  if (type == MIXERCONTROL_CONTROLTYPE_MUX && selectedItems != 1) return MIXERR_INVALVALUE;
  // Nothing can fail from here on, and the next RecordedSignals call already works with the new
  // values.
  control->values = std::move(values);
  ++card->controlWrites;
  return MMSYSERR_NOERROR;
}

}  // namespace mm
