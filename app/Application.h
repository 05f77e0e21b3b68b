#pragma once

// The desktop application around the delegate: a GtkApplication whose
// signals call the delegate's launch and shutdown operations, its menu
// and accelerators, and the quit paths.
namespace Application {

// Runs the application until it quits and returns its exit status.
// `programName` (argv[0]) is all GApplication sees: the launch arguments
// are a layer of the preferences, not files or options for it to parse.
int run(const char* programName);

}  // namespace Application
