// The server commands: list, reload, logs, config and deploy. Each checks the
// remote, talks to the agent through the runner and prints what comes back.
#pragma once

#include <string>

#include "cli/cli.hpp"
#include "registry/hostsfile.hpp"
#include "remote/runner.hpp"
#include "styling/failure.hpp"

// The domain input's validator: the message, or the empty text when valid.
std::string validateDomain(const std::string& input);

Result<void> listAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos);
Result<void> reloadAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos);
Result<void> logsAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos);
Result<void> configAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos);
Result<void> deployAction(const cli::Context& ctx, Registry& registry, Runner& runner, const std::string& lumos);
