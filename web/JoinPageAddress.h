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

// Whether the text is an absolute address that a request can be made for:
// it parses, and holds only the characters an address may hold, so a blank
// or a line break in the configuration is refused rather than escaped.
bool isParsableAddress(const std::string& text);

}  // namespace JoinPage
