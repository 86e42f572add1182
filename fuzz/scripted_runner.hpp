// A runner in place of SSH for the fuzz targets: every command gets the same
// scripted reply, and the commands are kept for the target to check.
#pragma once

#include <string>
#include <vector>

namespace fuzz {

struct ScriptedRunner {
    std::string reply;
    std::vector<std::string> commands;
};

// The one runner that getOutput and getOutputSpin answer from.
ScriptedRunner& runner();

}  // namespace fuzz
