#include "WebEngine.h"

namespace WebEngine {

void prepare() {}

void configure(WebKitWebView* /*webView*/) {}

}  // namespace WebEngine
