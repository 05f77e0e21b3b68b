// The whole application under another locale, as a customer abroad runs
// it: its own texts in the catalogue's language, the figures beside them in
// the same language, and English throughout where no catalogue serves the
// locale. Read as a screen reader reads the window, on a private
// accessibility bus.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AccessibilityBus.h"
#include "AppUnderTest.h"
#include "Fixtures.h"
#include "Process.h"
#include "StandinService.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Node = AccessibilityBus::Node;

[[maybe_unused]] const bool kWorldReady = AppWorld::initialise();

constexpr const char* kImagePath = "/agent/RuvoMac.dmg";
constexpr const char* kNoInternetPage = "/Contents/Resources/NoInternetPage.html";

struct LocaleCase {
    const char* locale;
    // The no-internet page's title, the card's title and the word between
    // the amount and the total, in the shown language.
    const char* pageTitle;
    const char* cardTitle;
    const char* of;
    const char* menuButton;
    // How a figure with its decimal reads.
    const char* figure;
};

class LocalizationTest : public testing::TestWithParam<LocaleCase> {
protected:
    // The machine need not have the locales: the world builds its own.
    static void SetUpTestSuite() {
        locales_ = std::make_unique<TempFolder>();
        for (const char* name : {"de_DE", "he_IL"}) {
            const auto built =
                platform::runProcess({"/usr/bin/localedef", "-i", name, "-f", "UTF-8",
                                      (locales_->path() / (std::string(name) + ".UTF-8")).string()},
                                     platform::OutputHandling::CaptureWithErrors);
            ASSERT_EQ(built.terminationStatus, 0) << built.standardOutput << built.error;
        }
    }
    static void TearDownTestSuite() { locales_.reset(); }

    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        RUVO_REQUIRE_FIXTURES();
        service.setOutage(false);
        service.reset();
        ASSERT_TRUE(bus.ready()) << "no accessibility bus";
    }

    void TearDown() override {
        app.reset();
        service.setOutage(false);
    }

    // The label nodes of the application's main window.
    std::vector<std::string> labels() const {
        std::vector<std::string> texts;
        for (const Node& node : bus.tree("ruvo-tessro-pellar").value_or(std::vector<Node>{})) {
            if (node.role == "label") {
                texts.push_back(node.name);
            }
        }
        return texts;
    }

    StandinService service = StandinService::fromEnvironment();
    AccessibilityBus bus;
    AppHome home;
    std::optional<RunningApp> app;
    static inline std::unique_ptr<TempFolder> locales_;
};

TEST_P(LocalizationTest, theWindowsOwnTextsAndFiguresAreInOneLanguage) {
    const LocaleCase& c = GetParam();
    service.setOutage(true);
    service.script(
        {.path = kImagePath,
         .bodyFile = Fixtures::agentImage().string(),
         .bytesPerSecond = static_cast<long>(fs::file_size(Fixtures::agentImage()) / 8)});
    app.emplace(home,
                std::vector<std::string>{"-DC", "com", "-PellarToken",
                                         std::string(StandinOrganisations::kAcmeToken),
                                         "-pathForPellar", "join"},
                std::vector<std::string>{"LANG=" + std::string(c.locale),
                                         "LOCPATH=" + locales_->path().string(), "LANGUAGE",
                                         "LC_ALL", "LC_MESSAGES", "NO_AT_BRIDGE"});

    // The local page, in the shown language.
    std::optional<ShownPage> offline;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(offline && offline->title == c.pageTitle) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        offline = app->waitForPage(kNoInternetPage, 0ms);
    }
    ASSERT_TRUE(offline) << app->log();
    EXPECT_EQ(offline->title, c.pageTitle);

    const auto menu = bus.waitForTree(
        "ruvo-tessro-pellar", [&](const Node& node) { return node.name == c.menuButton; }, 30s);
    EXPECT_TRUE(menu) << "no menu button named " << c.menuButton;

    // The card during a join, its figures with the words around them.
    service.setOutage(false);
    ASSERT_TRUE(service.waitForPageEvent("loaded", 60s)) << app->log();
    ASSERT_TRUE(app->focus());
    app->type("918273645");
    app->key("Return");
    ASSERT_TRUE(service.waitForRequest(kImagePath, 60s)) << app->log();
    const std::regex figures(std::string("[0-9]") + c.figure + "[0-9]\u00a0[kM]B " + c.of +
                             " [0-9]+" + c.figure + "[0-9]\u00a0MB");
    std::vector<std::string> shown;
    bool titled = false;
    bool figured = false;
    const auto cardDeadline = std::chrono::steady_clock::now() + 30s;
    while (!(titled && figured) && std::chrono::steady_clock::now() < cardDeadline) {
        shown = labels();
        for (const auto& text : shown) {
            titled = titled || text == c.cardTitle;
            figured = figured || std::regex_search(text, figures);
        }
    }
    EXPECT_TRUE(titled) << "no card titled " << c.cardTitle;
    EXPECT_TRUE(figured) << "no figures like " << c.of;
    for (const auto& text : shown) {
        // Not one character of a script other than the shown language's.
        EXPECT_EQ(text.find("\xd7"), std::string::npos) << "Hebrew in \"" << text << "\"";
    }
    ASSERT_EQ(service.waitForAgentReports(1, 90s).size(), 1u) << app->log();
}

INSTANTIATE_TEST_SUITE_P(
    Locales, LocalizationTest,
    testing::Values(LocaleCase{"de_DE.UTF-8", "Keine Verbindung \u2013 Ruvo Tessro Pellar",
                               "Der Support-Agent wird heruntergeladen\u2026", "von",
                               "Hauptmen\u00fc", ","},
                    // No catalogue serves Hebrew: English words, English figures.
                    LocaleCase{"he_IL.UTF-8", "No connection \u2013 Ruvo Tessro Pellar",
                               "Downloading the support agent\u2026", "of", "Main Menu", "\\."}),
    [](const testing::TestParamInfo<LocaleCase>& locale) {
        return std::string(locale.param.locale).substr(0, 5);
    });

}  // namespace
