#include "ApiHandler.h"

void ApiHandler::checkRuvoTessroUpdateWithCompletion(Completion completion) {
    if (completion) {
        completion(false);
    }
}
