#include "RuvoDmgDownloader.h"

std::shared_ptr<RuvoDmgDownloader> RuvoDmgDownloader::create() {
    return std::shared_ptr<RuvoDmgDownloader>(new RuvoDmgDownloader());
}

void RuvoDmgDownloader::startDownLoadingRuvoMacDmg() {}
void RuvoDmgDownloader::mountingRuvoMacDmg() {}
void RuvoDmgDownloader::copyAppFileAndLaunch() {}
bool RuvoDmgDownloader::workspaceLaunchApplication(const std::string&) {
    return false;
}
void RuvoDmgDownloader::unMountingRuvoMacDmg() {}
const std::vector<std::string>& RuvoDmgDownloader::launchArguments() {
    static const std::vector<std::string> arguments;
    return arguments;
}
std::string RuvoDmgDownloader::downloadedImagePath() {
    return {};
}
std::string RuvoDmgDownloader::volumePath() {
    return {};
}
