#pragma once

#include "Log.h"

// Data-centre resolution reports a failure in its own shorter form:
// routine, the exception's description and the call stack.
#define RUVO_LOG_RESOLUTION_EXCEPTION(exception)                                                   \
    ::platform::Log::write(                                                                        \
        ::platform::format("************ EXCEPTION ************ %s : %@ : %@",                     \
                           {::platform::Log::routineName(__PRETTY_FUNCTION__), (exception).what(), \
                            ::platform::Log::callStackSymbols()}))
