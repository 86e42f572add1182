// Reading and rendering the agent's documents: the process list and logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

std::vector<json::Value> parseJsonArray(std::string_view data);
std::string formatList(std::string_view output);
std::string handleLogs(std::string_view output, const std::string& processName, const std::string& remote);
