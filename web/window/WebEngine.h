#pragma once

#include <webkit/webkit.h>

#include <string>
#include <vector>

// Process-wide choices for the web engine that must be made before GTK
// starts, and per-view settings that must be in place before the first load.
namespace WebEngine {

// Call first thing in main, before GTK is initialised. The lines are for
// the log, once it has started.
std::vector<std::string> prepare();

// Call on the application's web view before it loads anything.
void configure(WebKitWebView* webView);

}  // namespace WebEngine
