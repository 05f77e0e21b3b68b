#pragma once

#include <string>

#include "JoinOutcome.h"

// What the window tells the customer when a join did not reach a running
// agent: one plain sentence on what went wrong and one on what to do, in
// the shown language.
struct JoinFailureNotice {
    std::string sentence;
    std::string advice;

    static JoinFailureNotice forFailure(JoinFailure failure);
};
