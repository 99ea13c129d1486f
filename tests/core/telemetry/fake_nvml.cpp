// A stand-in for libnvidia-ml with canned readings for two cards, built as a shared library
// that the reader loads by path. Variants: initialisation fails; the power entry is missing.
#include <cstring>

struct nvmlDevice_st;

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

// The second card is passively cooled and does not report power.
const FakeCard kCards[] = {
    {"0000:03:00.0", 64, kSuccess, 45, kSuccess, 187250},
    {"0000:0a:00.0", 71, kNotSupported, 0, kNotSupported, 0},
};

int liveInits = 0;

// A handle is the address of the card's entry.
const FakeCard* card(nvmlDevice_st* device) {
  return reinterpret_cast<const FakeCard*>(device);
}

}  // namespace

extern "C" {

int fakeNvmlLiveInits() {
  return liveInits;
}

int nvmlInit_v2() {
#ifdef FAKE_NVML_INIT_FAILS
  return 9;  // NVML_ERROR_DRIVER_NOT_LOADED
#else
  ++liveInits;
  return kSuccess;
#endif
}

int nvmlShutdown() {
  --liveInits;
  return kSuccess;
}

int nvmlDeviceGetHandleByPciBusId_v2(const char* busId, nvmlDevice_st** device) {
  for (const auto& c : kCards) {
    if (std::strcmp(c.busId, busId) == 0) {
      *device = reinterpret_cast<nvmlDevice_st*>(const_cast<FakeCard*>(&c));
      return kSuccess;
    }
  }
  return kNotFound;
}

int nvmlDeviceGetTemperature(nvmlDevice_st* device, int sensor, unsigned int* celsius) {
  if (sensor != 0) return kNotSupported;
  *celsius = card(device)->temperature;
  return kSuccess;
}

int nvmlDeviceGetFanSpeed(nvmlDevice_st* device, unsigned int* percent) {
  if (card(device)->fanStatus != kSuccess) return card(device)->fanStatus;
  *percent = card(device)->fanPercent;
  return kSuccess;
}

#ifndef FAKE_NVML_WITHOUT_POWER
int nvmlDeviceGetPowerUsage(nvmlDevice_st* device, unsigned int* milliwatts) {
  if (card(device)->powerStatus != kSuccess) return card(device)->powerStatus;
  *milliwatts = card(device)->milliwatts;
  return kSuccess;
}
#endif
}
