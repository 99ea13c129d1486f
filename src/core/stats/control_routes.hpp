#pragma once

#include <string>
#include <string_view>

#include "core/stats/http_server.hpp"
#include "core/stats/miner_control.hpp"

namespace vantorick {

// The answer to POST /v1/control/<action> with its JSON body: 400 with the reason for a body
// that asks nothing valid, 404 for an unknown action, else what `control` answers.
HTTPResponse answerControl(std::string_view action, std::string_view body, MinerControl& control,
                           const std::string& peer);

}  // namespace vantorick
