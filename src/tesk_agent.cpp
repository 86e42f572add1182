// The server commands: list, reload, logs, config and deploy.
#include "styling.hpp"
#include "tesk.hpp"

std::string validateDomain(const std::string& input) {
    if (input.starts_with("http://") || input.starts_with("https://"))
        return "Provide only the name and not a protocol, for example, 'example.com' instead of "
               "'https://example.com'";
    return {};
}

// The action bodies from here on have no return statement, so they depend on fatalLog not coming
// back.
ActionResult listAction(const cli::Context&, const std::string&) { fatalLog("list is not yet available"); }
ActionResult reloadAction(const cli::Context&, const std::string&) { fatalLog("reload is not yet available"); }
ActionResult logsAction(const cli::Context&, const std::string&) { fatalLog("logs is not yet available"); }
ActionResult configAction(const cli::Context&, const std::string&) { fatalLog("config is not yet available"); }
ActionResult deployAction(const cli::Context&, const std::string&) { fatalLog("deploy is not yet available"); }
