/*
 * Renders a miner snapshot as Prometheus text by appending metric families, one after another, to
 * a single string buffer. The rig's totals come first, each a header and one sample, followed by
 * the families that carry one sample per device. All samples share the session and mode labels,
 * which are built once when the buffer object is created. The order of the calls is the order of
 * the output, and the finished text is moved out at the end, so nothing may be added after that.
 */
#include "core/stats/prometheus.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "core/common/number_text.hpp"
#include "core/stratum/rejection_reasons.hpp"

namespace vantorick {
namespace {

// A label value as the text format wants it: backslash, quote and newline escaped.
std::string labelValue(std::string_view raw) {
  // Works byte by byte, so UTF-8 text passes through unchanged. A name such as a"b comes out as
  // a\"b, and a newline becomes the two characters \n, since a raw one would end the sample line
  // early.
  std::string out;
  for (const char c : raw) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Collects the text of one exposition. Each method writes a family's header and its samples in one
// go, which keeps a family's lines together as the format requires; a family name must therefore
// be passed only once per object.
class Exposition {
 public:
  // The label block is stored closed and with its trailing space, as in {session="s1",mode="m"}
  // followed by a space, so that a plain sample is just name, labels and value joined. Methods
  // that need more labels cut off those last two characters.
  explicit Exposition(const MinerSnapshot& snapshot)
      : labels_("{session=\"" + snapshot.sessionID + "\",mode=\"" +
                std::string(text(snapshot.mode)) + "\"} ") {}

  void add(std::string_view name, std::string_view type, const std::string& value,
           std::string_view help = {}) {
    // Without help text the HELP line is left out entirely, while TYPE is always written.
    if (!help.empty()) {
      text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    }
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    text_.append(name).append(labels_).append(value).append("\n");
  }
  // A template so that integers reach numberText in their own type and are not first converted to
  // double.
  template <typename T>
  void counter(std::string_view name, T value, std::string_view help = {}) {
    add(name, "counter", numberText(value), help);
  }
  template <typename T>
  void gauge(std::string_view name, T value, std::string_view help = {}) {
    add(name, "gauge", numberText(value), help);
  }
  // An absent value writes nothing, not even the header, so a missing sensor shows up as a missing
  // series and not as a reading of 0.
  void optionalGauge(std::string_view name, const std::optional<double>& value,
                     std::string_view help) {
    if (value) gauge(name, *value, help);
  }
  // One sample per label value; values absent from `counts` read 0.
  void labelledCounters(std::string_view name, std::string_view labelName,
                        const std::map<std::string, std::int64_t>& counts,
                        const std::array<std::string_view, 5>& values, std::string_view help) {
    // The header is written once for the whole family, then the fixed list of values drives the
    // samples. Each value thus has a series from the first scrape on, before anything was counted,
    // and a key of `counts` that is not in `values` gets no sample. Values are written without
    // escaping, so they must hold no quote, backslash or newline.
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" counter\n");
    // Reopens the label block: the next label is appended after a comma and the loop closes the
    // block again for each sample.
    const std::string common = labels_.substr(0, labels_.size() - 2);  // without "} "
    for (const auto value : values) {
      // The map is keyed by std::string with the default comparison, so the lookup needs a string
      // made from the view.
      const auto found = counts.find(std::string(value));
      text_.append(name).append(common).append(",").append(labelName).append("=\"");
      text_.append(value).append("\"} ");
      text_.append(numberText(found == counts.end() ? 0 : found->second)).append("\n");
    }
  }
  // One sample per device, labelled with its index (and `extra` labels, escaped); absent
  // values are left out.
  void perDevice(std::string_view name, std::string_view type, std::string_view help,
                 const std::vector<DeviceFigures>& devices,
                 const std::function<std::optional<double>(const DeviceFigures&)>& value,
                 bool identity = false) {
    // The header goes out before any device is asked for its value, so a family for which no
    // device has one still appears, with no samples.
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    const std::string common = labels_.substr(0, labels_.size() - 2);  // without "} "
    for (const auto& device : devices) {
      const auto sample = value(device);
      // Only an empty optional is skipped; a value of 0 is a real sample and is written.
      if (!sample) continue;
      text_.append(name).append(common).append(",device=\"");
      text_.append(std::to_string(device.index)).append("\"");
      // Device names and bus ids are free text and go through labelValue. A device without a bus
      // id still gets the label, with an empty value, so the label set is the same for all
      // devices.
      if (identity) {
        text_.append(",name=\"").append(labelValue(device.name)).append("\"");
        text_.append(",pci_bus_id=\"").append(labelValue(device.pciBusID.value_or("")));
        text_.append("\"");
      }
      text_.append("} ").append(numberText(*sample)).append("\n");
    }
  }
  // Moves the buffer out instead of copying it, so this must be the last call on the object.
  std::string take() { return std::move(text_); }

 private:
  // The shared labels with the closing brace and a space at the end; the substr calls above rely
  // on that ending.
  std::string labels_;
  // The exposition so far; each family is appended and ends with a newline.
  std::string text_;
};

}  // namespace

// The per-device families; the unlabelled ones above are the rig's totals.
static void devicesExposition(Exposition& out, const std::vector<DeviceFigures>& devices) {
  using D = const DeviceFigures&;
  // The sample is a constant 1, because the information is in the labels. The other device
  // families carry only the index as `device`, and a query can join them to this one on that label
  // to get the name and bus id.
  out.perDevice(
      "vantorick_device_info", "gauge", "A mining device: its name and PCI bus id.", devices,
      [](D) { return 1.0; }, /*identity=*/true);
  out.perDevice("vantorick_device_hashrate", "gauge",
                "The device's nonces per second in its latest window; zero when not mining.",
                devices, [](D d) { return d.hashrate; });
  // perDevice takes its values as double, so integer counts are converted here and below. Whole
  // numbers stay exact up to 2^53, about 9.0e15.
  out.perDevice("vantorick_device_nonces_total", "counter", "Nonces the device searched.", devices,
                [](D d) { return static_cast<double>(d.nonces); });
  out.perDevice("vantorick_device_search_seconds_total", "counter",
                "Wall seconds the device searched.", devices, [](D d) { return d.searchSeconds; });
  out.perDevice("vantorick_device_gpu_seconds_total", "counter",
                "GPU seconds of the device's searches.", devices, [](D d) { return d.gpuSeconds; });
  out.perDevice("vantorick_device_verified_candidates_total", "counter",
                "The device's GPU candidates that the CPU check confirmed.", devices,
                [](D d) { return static_cast<double>(d.verifiedCandidates); });
  out.perDevice("vantorick_device_rejected_candidates_total", "counter",
                "The device's GPU candidates that the CPU check did not confirm.", devices,
                [](D d) { return static_cast<double>(d.rejectedCandidates); });
  out.perDevice("vantorick_device_shares_found_total", "counter", "Shares the device found.",
                devices, [](D d) { return static_cast<double>(d.shares.found); });
  out.perDevice("vantorick_device_shares_accepted_total", "counter",
                "Shares of the device the pool accepted.", devices,
                [](D d) { return static_cast<double>(d.shares.accepted); });
  out.perDevice("vantorick_device_shares_rejected_total", "counter",
                "Shares of the device the pool rejected.", devices,
                [](D d) { return static_cast<double>(d.shares.rejected); });
  out.perDevice("vantorick_device_shares_stale_total", "counter",
                "Shares of the device found too late to be sent.", devices,
                [](D d) { return static_cast<double>(d.shares.stale); });
  // This gauge and the paused one below are not complements: a device in some other state reads 0
  // in both.
  out.perDevice("vantorick_device_mining", "gauge", "Whether the device mines now.", devices,
                [](D d) { return d.state == DeviceState::mining ? 1.0 : 0.0; });
  out.perDevice("vantorick_device_paused", "gauge",
                "Whether the device waits, at its temperature limit or held by the operator.",
                devices, [](D d) { return d.state == DeviceState::paused ? 1.0 : 0.0; });
  out.perDevice(
      "vantorick_device_paused_by_operator", "gauge",
      "Whether the device waits because the operator paused it.", devices, [](D d) {
        // Both conditions are needed: the reason counts only while the device is paused. This
        // makes the family a subset of the paused one, and a device paused for another reason
        // reads 1 there and 0 here.
        return d.state == DeviceState::paused && d.pauseReason == kPauseReasonOperator ? 1.0 : 0.0;
      });
  out.perDevice("vantorick_device_restarts_total", "counter",
                "Restarts of the device after a fault or a hang.", devices,
                [](D d) { return static_cast<double>(d.restarts); });
  // The temperature, fan and power fields are handed on as they are. Where one is empty, perDevice
  // leaves that device out of that family only, and its other samples are still written.
  out.perDevice("vantorick_device_temperature_celsius", "gauge",
                "The device's temperature, where readable.", devices,
                [](D d) { return d.temperatureCelsius; });
  out.perDevice("vantorick_device_fan_percent", "gauge", "The device's fan speed, where readable.",
                devices, [](D d) { return d.fanPercent; });
  out.perDevice("vantorick_device_power_watts", "gauge", "The device's power draw, where readable.",
                devices, [](D d) { return d.powerWatts; });
}

// Reads the snapshot and changes nothing in it. Counters take the snapshot's running totals as
// they stand, so no state is kept here between scrapes.
std::string prometheusText(const MinerSnapshot& s, bool healthy) {
  Exposition out(s);
  out.gauge("vantorick_hashrate", s.hashrate,
            "Nonces per active second in the latest completed command window; zero outside "
            "searching.");
  out.counter("vantorick_nonces_total", s.nonces);
  out.gauge("vantorick_effective_hashrate", s.effectiveHashrate,
            "Nonces searched per wall-clock second, including dataset work.");
  out.counter("vantorick_gpu_seconds_total", s.gpuSeconds);
  out.counter("vantorick_search_seconds_total", s.searchSeconds);
  out.gauge("vantorick_search_duty_cycle", s.searchDutyCycle(),
            "Fraction of session wall time spent actively searching.");
  out.gauge("vantorick_dataset_build_seconds", s.datasetBuildSeconds);
  out.gauge("vantorick_dataset_build_gpu_seconds", s.datasetBuildGPUSeconds);
  out.gauge("vantorick_dataset_activation_seconds", s.datasetActivationSeconds);
  out.counter("vantorick_dataset_activations_total", s.datasetActivations);
  out.counter("vantorick_dataset_built_activations_total", s.datasetBuiltActivations);
  out.counter("vantorick_dataset_prefetched_activations_total", s.datasetPrefetchedActivations);
  out.counter("vantorick_dataset_cached_activations_total", s.datasetCachedActivations);
  out.counter("vantorick_dataset_activation_seconds_total", s.datasetActivationSecondsTotal);
  out.counter("vantorick_dataset_prefetch_waits_total", s.datasetPrefetchWaits);
  out.counter("vantorick_dataset_prefetch_wait_seconds_total", s.datasetPrefetchWaitSecondsTotal);
  // The work metrics come from a table, so an entry added there is exported without a change here,
  // under the prefix plus its event key.
  for (const auto& field : workMetricFields()) {
    // A local string is enough, since the name is copied into the buffer before the call returns.
    const std::string name = "vantorick_" + std::string(field.eventKey);
    std::string_view help;
    // These two entries get a help text because their values are not plain sums: where commands
    // overlap, the shared time counts once. Intervals 0-4 s and 3-6 s give 6 s, not 7. For the
    // other entries `help` stays empty and no HELP line is written.
    if (field.name == "searchCommandWallBusySeconds") {
      help = "Union of overlapping search command wall intervals.";
    } else if (field.name == "searchCommandGPUBusySeconds") {
      help = "Union of overlapping search command GPU intervals.";
    }
    // Each table entry points to a member of the work totals through one of three pointers, one
    // per value type. They are tried in this order, and the last is used without a test, so an
    // entry with neither count must have `seconds` set.
    if (field.count) {
      out.counter(name, s.datasetWork.*field.count, help);
    } else if (field.unsignedCount) {
      out.counter(name, s.datasetWork.*field.unsignedCount, help);
    } else {
      out.counter(name, s.datasetWork.*field.seconds, help);
    }
  }
  out.counter("vantorick_gpu_search_command_non_gpu_busy_seconds_total", s.searchNonGPUBusySeconds,
              "Busy search wall time outside GPU execution.");
  out.gauge("vantorick_dataset_bytes", s.datasetBytes);
  out.gauge("vantorick_dataset_prefetch_progress", s.prefetchProgress);
  // The format has no boolean type, so yes and no are written as 1 and 0, here and in the later
  // gauges of this kind.
  out.gauge("vantorick_pool_connected", s.poolConnected ? 1 : 0);
  out.counter("vantorick_shares_found_total", s.shares.found);
  out.counter("vantorick_shares_expected_total", s.shares.expected,
              "Expected candidate shares for all searched nonces and their job targets.");
  out.counter("vantorick_shares_submitted_total", s.shares.submitted);
  out.counter("vantorick_shares_accepted_total", s.shares.accepted);
  out.counter("vantorick_shares_rejected_total", s.shares.rejected);
  out.counter("vantorick_shares_stale_total", s.shares.stale);
  out.counter("vantorick_reconnects_total", s.reconnects);
  out.counter("vantorick_protocol_errors_total", s.protocolErrors);
  out.counter("vantorick_rejected_candidates_total", s.rejectedCandidates,
              "GPU candidates that the CPU check did not confirm.");
  out.counter("vantorick_dropped_candidates_total", s.droppedCandidates,
              "GPU candidates found beyond a search's result buffer and never verified.");
  out.gauge("vantorick_donation_percent", s.donation.percent,
            "Configured wall-clock donation percentage.");
  // Compares the recipient active at the time of the snapshot, so this can read 0 while the
  // configured percentage above is greater than zero.
  out.gauge("vantorick_donation_active",
            s.donation.activeRecipient == MiningRecipient::donation ? 1 : 0,
            "Whether the active pool recipient is the donation address.");
  out.counter("vantorick_donation_window_seconds_total", s.donation.windowSeconds);
  out.counter("vantorick_donation_search_seconds_total", s.donation.searchSeconds);
  out.counter("vantorick_donation_nonces_total", s.donation.nonces);
  out.counter("vantorick_donation_shares_expected_total", s.donation.shares.expected);
  out.counter("vantorick_donation_shares_found_total", s.donation.shares.found);
  out.counter("vantorick_donation_shares_submitted_total", s.donation.shares.submitted);
  out.counter("vantorick_donation_shares_accepted_total", s.donation.shares.accepted);
  out.counter("vantorick_donation_shares_rejected_total", s.donation.shares.rejected);
  out.counter("vantorick_donation_shares_stale_total", s.donation.shares.stale);
  out.counter("vantorick_donation_switches_total", s.donation.switches);
  out.counter("vantorick_donation_failures_total", s.donation.failures);
  out.counter("vantorick_shares_unanswered_total", s.shares.unanswered,
              "Shares sent whose connection ended before the pool answered.");
  out.gauge("vantorick_shares_pending", s.shares.pending, "Shares sent and not yet answered.");
  // Splits the rejected shares by reason under a separate family name, so that summing one family
  // does not count the same shares twice.
  out.labelledCounters("vantorick_shares_rejected_by_reason_total", "reason",
                       s.sharesRejectedByReason, rejectionReasonLabels(),
                       "Shares the pool rejected, by the kind of its reason.");
  out.counter("vantorick_pool_switches_total", s.poolSwitches,
              "Moves between the pools of the user's pool list.");
  out.gauge("vantorick_pool_active_position", s.poolPosition,
            "The active pool's place in the user's pool list, from 1.");
  out.counter("vantorick_event_log_dropped_total", s.eventLogDropped,
              "Events the event log could not write (a full disk, a failed file).");
  out.counter("vantorick_blocks_found_total", s.blocksFound,
              "Solutions an Ergo node took in solo mining: blocks found.");
  // Comes from the caller's argument and not from the snapshot.
  out.gauge("vantorick_healthy", healthy ? 1 : 0, "Whether /healthz answers ok.");
  // From here to the luck ratio, a value the snapshot does not have leaves its family out
  // completely.
  out.optionalGauge("vantorick_soc_temperature_average_celsius", s.socTemperatureAverageCelsius,
                    "Average available SoC die temperature in degrees Celsius.");
  out.optionalGauge("vantorick_soc_temperature_maximum_celsius", s.socTemperatureMaximumCelsius,
                    "Maximum available SoC die temperature in degrees Celsius.");
  out.optionalGauge("vantorick_soc_temperature_session_peak_celsius",
                    s.socTemperatureSessionPeakCelsius,
                    "Highest observed SoC die temperature in this session.");
  out.optionalGauge("vantorick_share_luck_ratio", s.shareLuckRatio(),
                    "Accepted shares divided by statistically expected shares.");
  // With no devices, each per-device family would be a header without samples, so the whole block
  // is skipped.
  if (!s.devices.empty()) devicesExposition(out, s.devices);
  return out.take();
}

}  // namespace vantorick
