#pragma once

#include <string>

namespace vantorick {

// OpenCL C source of the six kernels, compiled at run time for the chosen device.
const std::string& kernelLibrarySource();

}  // namespace vantorick
