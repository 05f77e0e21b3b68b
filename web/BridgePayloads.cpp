#include "BridgePayloads.h"

std::optional<customerDetails> decodeCustomerDetails(std::string_view) {
    return std::nullopt;
}

std::optional<joinSessionMessage> decodeJoinSessionMessage(std::string_view) {
    return std::nullopt;
}

std::optional<proxyDetails> decodeProxyDetails(std::string_view) {
    return std::nullopt;
}
