#pragma once

#include <optional>
#include <string>

// The join page as the deployment configuration describes it.
namespace JoinPage {

// The three values the join page is built from.
struct Deployment {
    std::optional<std::string> webServerName;
    std::optional<std::string> pathForPellar;
    std::optional<std::string> pellarToken;

    // As the session store holds them now.
    static Deployment current();
};

// Both the web-server name and the page path hold something other than white
// space.
bool isWebServerConfigured(const Deployment& deployment = Deployment::current());

// "https://" + server + "/" + path, plus "?pellar_token=" + token when a token
// is stored and not empty; nothing trimmed or escaped.
std::string address(const Deployment& deployment = Deployment::current());

// The address with the deployment token masked, for log lines.
std::string redactedAddress(const Deployment& deployment = Deployment::current());

// Whether the text is an absolute address that a request can be made for:
// it parses, and holds only the characters an address may hold, so a blank
// or a line break in the configuration is refused rather than escaped.
bool isParsableAddress(const std::string& text);

}  // namespace JoinPage
