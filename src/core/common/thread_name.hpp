#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace vantorick {

// The common prefix of the labels of our threads and queues.
inline constexpr std::string_view kThreadLabelPrefix = "dev.vantorick.";

// The name the OS shows for a thread labelled `label` (`top -H`, `ps -L`): the part after the
// common prefix, cut to the 15 bytes the kernel keeps.
inline std::string threadName(std::string_view label) {
  if (label.starts_with(kThreadLabelPrefix)) label.remove_prefix(kThreadLabelPrefix.size());
  return std::string(label.substr(0, 15));
}

// Names the calling thread by its label.
inline void nameThisThread(std::string_view label) {
  pthread_setname_np(pthread_self(), threadName(label).c_str());
}

}  // namespace vantorick
