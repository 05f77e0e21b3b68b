#pragma once

#include <string>

#include "Result.h"

// What a failed result says, or nothing for a success: for the message of an
// assertion on a Status or Result.
template <class T, class E>
std::string failureText(const platform::Result<T, E>& result) {
    return result ? std::string() : result.error().text();
}
