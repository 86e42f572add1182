// Expected texts kept as files under tests/fixtures, shared by unit and
// end-to-end tests so one golden copy serves both.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string golden(const std::string& relativePath) {
    std::ifstream in(std::string(TESK_SOURCE_DIR) + "/tests/fixtures/" + relativePath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
