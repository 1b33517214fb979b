// Which device model a process gets.
#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/coreaudio/pulse_model.h"
#include "platform/coreaudio/sim_model.h"

namespace ca {

namespace {

// A local server answers at once; a remote one named by PULSE_SERVER gets a
// little longer before the simulated devices take over.
constexpr uint32_t kServerWaitMs = 2000;

std::shared_ptr<DeviceModel> Simulated() {
  // The simulated model lives for the whole process.
  return std::shared_ptr<DeviceModel>(&SimulatedModel(), [](DeviceModel*) {});
}

}  // namespace

std::shared_ptr<DeviceModel> ChooseDeviceModel() {
  const char* value = std::getenv(kDeviceModelSetting);
  std::string setting = value ? value : "";
  for (char& c : setting) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (setting == "simulated") return Simulated();
  auto pulse = std::make_shared<PulseDeviceModel>();
  const bool answered = pulse->Probe(kServerWaitMs);
  if (answered || setting == "pulse") return pulse;
  return Simulated();
}

}  // namespace ca
