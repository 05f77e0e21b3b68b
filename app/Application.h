#pragma once

#include <string>
#include <vector>

// The desktop application around the delegate: a GtkApplication whose
// signals call the delegate's launch and shutdown operations, its menu
// and accelerators, and the quit paths.
namespace Application {

// Runs the application until it quits and returns its exit status.
// `programName` (argv[0]) is all GApplication sees: the launch arguments
// are a layer of the preferences, not files or options for it to parse.
// `startupLines` go to the log as soon as it is open. Without a session bus
// a second start while a copy runs ends at once, with status 0.
int run(const char* programName, std::vector<std::string> startupLines = {});

}  // namespace Application
