#pragma once

#include <string>

// The join page as the session store describes it.
namespace JoinPage {

// Both the web-server name and the page path hold something other than white
// space.
bool isWebServerConfigured();

// "https://" + server + "/" + path, plus "?pellar_token=" + token when a token
// is stored and not empty; nothing trimmed or escaped.
std::string address();

// The address with the deployment token masked, for log lines.
std::string redactedAddress();

}  // namespace JoinPage
