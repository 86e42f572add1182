// Running one command line on a remote over SSH, with the host-key check
// against the registry's known hosts.
#pragma once

#include <string>

// Runs `command` on `remote` and returns its standard output without the first
// line. Every failure ends the process.
std::string getOutput(const std::string& command, const std::string& remote);
// The same under the "Contacting server..." spinner; the empty text when the
// user interrupts the spinner.
std::string getOutputSpin(const std::string& command, const std::string& remote);
