// A stand-in for libnvidia-ml with canned readings for two cards, built as a shared library
// that the reader loads by path. Variants: initialisation fails; the power entry is missing.
#include <cstring>

namespace {

struct FakeCard {
  const char* busId;
  unsigned int temperature;
  int fanStatus;
  unsigned int fanPercent;
  int powerStatus;
  unsigned int milliwatts;
};

constexpr int kSuccess = 0;
constexpr int kNotSupported = 3;
constexpr int kNotFound = 6;
constexpr int kDriverNotLoaded = 9;

// The second card is passively cooled and does not report power.
const FakeCard kCards[] = {
    {"0000:03:00.0", 64, kSuccess, 45, kSuccess, 187250},
    {"0000:0a:00.0", 71, kNotSupported, 0, kNotSupported, 0},
};

int liveInits = 0;

const FakeCard* card(void* device) {
  return static_cast<const FakeCard*>(device);
}

}  // namespace

extern "C" {

int fakeNvmlLiveInits() {
  return liveInits;
}

int nvmlInit_v2() {
#ifdef FAKE_NVML_INIT_FAILS
  return kDriverNotLoaded;
#else
  ++liveInits;
  return kSuccess;
#endif
}

int nvmlShutdown() {
  --liveInits;
  return kSuccess;
}

int nvmlDeviceGetHandleByPciBusId_v2(const char* busId, void** device) {
  for (const auto& c : kCards) {
    if (std::strcmp(c.busId, busId) == 0) {
      *device = const_cast<FakeCard*>(&c);
      return kSuccess;
    }
  }
  return kNotFound;
}

int nvmlDeviceGetTemperature(void* device, int sensor, unsigned int* celsius) {
  if (sensor != 0) return kNotSupported;
  *celsius = card(device)->temperature;
  return kSuccess;
}

int nvmlDeviceGetFanSpeed(void* device, unsigned int* percent) {
  if (card(device)->fanStatus != kSuccess) return card(device)->fanStatus;
  *percent = card(device)->fanPercent;
  return kSuccess;
}

#ifndef FAKE_NVML_WITHOUT_POWER
int nvmlDeviceGetPowerUsage(void* device, unsigned int* milliwatts) {
  if (card(device)->powerStatus != kSuccess) return card(device)->powerStatus;
  *milliwatts = card(device)->milliwatts;
  return kSuccess;
}
#endif
}
