/*
 * Turns a disconnect cause into the short words of a status line; `other`, like a value outside
 * the enumeration, ends at "error", so the text is never empty.
 */
#include "core/stratum/stratum_types.hpp"

namespace vantorick {

std::string_view text(DisconnectCause cause) {
  switch (cause) {
    case DisconnectCause::refused:
      return "refused";
    case DisconnectCause::dns:
      return "DNS";
    case DisconnectCause::tlsVerification:
      return "TLS verification";
    case DisconnectCause::timeout:
      return "time-out";
    case DisconnectCause::closed:
      return "closed by pool";
    case DisconnectCause::protocol:
      return "protocol error";
    case DisconnectCause::other:
      break;
  }
  return "error";
}

}  // namespace vantorick
