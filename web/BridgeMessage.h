#pragma once

#include <string>

#include <nlohmann/json.hpp>

// One message that a page posted through
// window.webkit.messageHandlers.NAME.postMessage(body).
struct BridgeMessage {
    // The name under which the page posted.
    std::string name;
    // The posted value: text, number, boolean, object, array or null.
    nlohmann::json body;
    // The address of the page the web view showed when the message arrived.
    // WebKitGTK does not say which frame posted a message, so this is the
    // main frame's address, not necessarily the poster's.
    std::string senderUrl;
};
