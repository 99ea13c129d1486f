# Writes the dashboard's files (SOURCES, "|"-separated) into one C++ source (OUTPUT) as
# strings looked up by file name, so that the page needs nothing beside the executable.
string(REPLACE "|" ";" SOURCES "${SOURCES}")
set(entries "")
foreach(source IN LISTS SOURCES)
  file(READ "${source}" text)
  if(text MATCHES "\\)vantorick_asset\"")
    message(FATAL_ERROR "${source} holds the string delimiter )vantorick_asset\"")
  endif()
  get_filename_component(name "${source}" NAME)
  string(APPEND entries "      {\"${name}\", R\"vantorick_asset(${text})vantorick_asset\"},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from src/core/stats/dashboard; do not edit.\n"
  "#include <string_view>\n"
  "#include <utility>\n"
  "\n"
  "#include \"core/stats/dashboard_assets.hpp\"\n"
  "namespace vantorick {\n"
  "std::string_view embeddedDashboardFile(std::string_view name) {\n"
  "  static constexpr std::pair<std::string_view, std::string_view> files[] = {\n"
  "${entries}"
  "  };\n"
  "  for (const auto& [file, text] : files) {\n"
  "    if (file == name) return text;\n"
  "  }\n"
  "  return {};\n"
  "}\n"
  "}  // namespace vantorick\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
