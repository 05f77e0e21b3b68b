#include "SessionDetails.h"

#include "FileManager.h"
#include "NoDestructor.h"

SessionDetails& SessionDetails::getInstance() {
    // A function-local static is initialised exactly once; the language's
    // lock for it makes every other first caller wait, so one store is built
    // and its file manager is set once.
    static SessionDetails& instance = []() -> SessionDetails& {
        static platform::NoDestructor<SessionDetails> store;
        store->setDefaultRuvoDirectoryManager(&platform::FileManager::defaultManager());
        return store.get();
    }();
    return instance;
}
