// Reading and rendering the agent's documents: the process list and logs,
// and the configuration that deploy extends with a project entry.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/forms.hpp"
#include "platform/json.hpp"
#include "runner.hpp"

std::vector<json::Value> parseJsonArray(std::string_view data);
std::string formatList(std::string_view output);
// The same for a reply the caller is done with: its memory goes as soon as
// it is read, so a reply of a hundred megabytes is not held while it is shown.
std::string formatList(std::string&& output);
// The log view of the process named `processName` in the process list
// `output`; its log is fetched from `remote` through `runner`.
std::string handleLogs(std::string_view output, const std::string& processName, Runner& runner,
                       const std::string& remote);
// The same text, handed to `sink` piece by piece as it is rendered, so a log
// of tens of megabytes is never held whole.
void handleLogs(std::string_view output, const std::string& processName, Runner& runner, const std::string& remote,
                const std::function<void(std::string_view)>& sink);

// The fetch remotes of a `git remote -v` listing, in listing order: label the
// remote's name, value its URL.
std::vector<forms::Option> remoteOptions(std::string_view gitListing);

// Appends `entry` to the "Projects" array of the agent configuration `config`
// and returns the whole configuration re-encoded with a tab indent. Ends the
// process when the configuration is unreadable or has no such array.
std::string addProjectEntry(std::string& config, json::Value entry);
