# Assembles the kernel sources, in the given order, into one OpenCL C text and writes it
# twice: as a C++ string for the executable (OUTPUT) and as plain OpenCL C (LIBRARY) for
# the offline GPU compile check, so that both see exactly the same library.
string(REPLACE "|" ";" SOURCES "${SOURCES}")
set(text "")
foreach(source IN LISTS SOURCES)
  file(READ "${source}" part)
  string(APPEND text "${part}\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from src/kernels; do not edit.\n"
  "#include \"kernels/kernel_library.hpp\"\n"
  "namespace vantorick {\n"
  "const std::string& kernelLibrarySource() {\n"
  "  static const std::string source = R\"vantorick_cl(${text})vantorick_cl\";\n"
  "  return source;\n"
  "}\n"
  "}  // namespace vantorick\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(WRITE "${LIBRARY}.tmp" "${text}")
file(COPY_FILE "${LIBRARY}.tmp" "${LIBRARY}" ONLY_IF_DIFFERENT)
