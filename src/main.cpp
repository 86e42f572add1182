#include "platform/console.hpp"
#include "tesk.hpp"

// Ends through exitNow rather than returning: after ctrl+c under the spinner the
// interrupted SSH action is still running on its own thread, and static
// destructors must not run underneath it. All output is written unbuffered.
int main(int argc, char** argv) { console::exitNow(teskMain(argc, argv)); }
