#include "RuvoAppUpgrader.h"

#include "RuvoDmgDownloader.h"

RuvoAppUpgrader& RuvoAppUpgrader::getInstance() {
    static platform::NoDestructor<RuvoAppUpgrader> upgrader;
    return upgrader.get();
}

void RuvoAppUpgrader::ruvoAppVersionCheck() {}
void RuvoAppUpgrader::ruvoAppUpdater() {}
void RuvoAppUpgrader::modifyRuvoJoinDetails() {}
std::shared_ptr<RuvoDmgDownloader> RuvoAppUpgrader::ruvoDmgDownloader() {
    return nullptr;
}
std::string RuvoAppUpgrader::agentSupportFolder() {
    return {};
}
std::string RuvoAppUpgrader::installedAgentPath() {
    return {};
}
std::string RuvoAppUpgrader::joinDetailsPath() {
    return {};
}
