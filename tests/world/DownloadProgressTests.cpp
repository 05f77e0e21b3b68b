// The agent's real download from the stand-in, paced so that it takes
// seconds, with the progress card over a page in a real window on a
// virtual display, and the same card in the whole application during a join.

#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppUnderTest.h"
#include "DiskImage.h"
#include "DownloadProgress.h"
#include "DownloadProgressView.h"
#include "Files.h"
#include "Fixtures.h"
#include "HttpClient.h"
#include "JoinFailureNoticeView.h"
#include "LogCapture.h"
#include "MainContext.h"
#include "ProxyEnvironment.h"
#include "RuvoAppUpgrader.h"
#include "RuvoDmgDownloader.h"
#include "Services.h"
#include "SessionDetails.h"
#include "StandinService.h"
#include "TempFolder.h"
#include "TestServices.h"
#include "WidgetImage.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The application keeps its secrets in a Secret Service of the test's own.
[[maybe_unused]] const bool kWorldReady = AppWorld::initialise();

// The session is given this name as its web server, while the downloads below are scripted by path
// alone.
constexpr const char* kHost = "pellar.ruvotessro.com";
constexpr const char* kImagePath = "/agent/RuvoMac.dmg";
// The field takes the focus inside the document. The tests compare only the window's focus widget,
// which is the web view as a whole.
constexpr const char* kPage =
    "<!DOCTYPE html><html><body><input id='key' autofocus placeholder='Session key'>"
    "</body></html>";

class DownloadProgressTest : public testing::Test {
protected:
    // The temporary home is in place before the services are installed and GTK starts, so what
    // they look up from it belongs to the test. A failed assertion returns at once, leaving the
    // later steps undone.
    static void SetUpTestSuite() {
        home_ = std::make_unique<TempFolder>();
        scopedHome_ = std::make_unique<ScopedHome>(home_->path());
        setenv("RUVO_STANDIN_AGENT_LINGER_MS", "1500", 1);
        clearProxyEnvironment();
        ASSERT_TRUE(
            installApplicationServicesWith(platform::makeDiskImageTool(RUVO_DISKIMAGE_TOOL)));
        ASSERT_TRUE(gtk_init_check()) << "no display";
        adw_init();
    }
    // The reverse of the order of creation: the scoped home was built from the folder's path, so
    // it goes before the folder.
    static void TearDownTestSuite() {
        scopedHome_.reset();
        home_.reset();
    }

    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        RUVO_REQUIRE_FIXTURES();
        standin_.emplace(StandinService::fromEnvironment());
        standin_->setOutage(false);
        standin_->reset();
        const fs::path folder = RuvoAppUpgrader::agentSupportFolder();
        // An image left by an earlier test must not be found by the next one, so the folder starts
        // empty each time.
        fs::remove_all(folder);
        fs::create_directories(folder);
        // The session is one shared instance and keeps its values from test to test, so the CDN is
        // cleared explicitly as well as the server set.
        auto& session = SessionDetails::getInstance();
        session.setWebServerName(kHost);
        session.setCdnUrl(std::nullopt);
        session.setIsCdnAvailable(false);
        openWindow();
    }

    void TearDown() override {
        // Comes first, while the observer, the view and the window still exist, so that a request
        // still under way does not finish after they are gone.
        platform::applicationServices().http.waitForPendingRequests();
        if (standin_) {
            standin_->setOutage(false);
        }
        DownloadProgress::setObserver({});
        view_.reset();
        if (window_ != nullptr) {
            gtk_window_destroy(window_);
        }
    }

    // The window as the application builds it: the page, and the card below
    // it, with the page holding the keyboard focus.
    void openWindow() {
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window_, 720, 480);
        page_ = webkit_web_view_new();
        // The page takes all the height the card does not ask for, so showing the card shrinks the
        // page and hiding it gives the height back.
        gtk_widget_set_vexpand(page_, TRUE);
        // The markup is loaded from memory. The address only serves as the document's base and is
        // not fetched.
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(page_), kPage, "https://join.test/");
        content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_append(GTK_BOX(content_), page_);
        view_ = DownloadProgressView::create();
        gtk_box_append(GTK_BOX(content_), view_->widget());
        DownloadProgress::setObserver(view_);
        gtk_window_set_child(window_, content_);
        gtk_window_present(window_);
        gtk_widget_grab_focus(page_);
        // Both conditions matter: an unmapped page is not on screen yet, and one still loading
        // could disturb the focus and the pictures. A timeout is a fatal failure, and GoogleTest
        // then skips the test body.
        ASSERT_TRUE(platform::runMainContextUntil(
            [&] {
                return gtk_widget_get_mapped(page_) &&
                       !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(page_));
            },
            15s))
            << "the page did not load";
    }

    // Mapped, not merely visible: a widget whose parent is hidden can be flagged visible and still
    // not be on the screen.
    bool cardShown() const { return gtk_widget_get_mapped(view_->widget()); }
    double fraction() const { return gtk_progress_bar_get_fraction(view_->progressBar()); }
    bool pageHasFocus() const { return gtk_window_get_focus(window_) == page_; }

    // Serves the image (or `bodyFile`) with `status`, no faster than
    // `bytesPerSecond`.
    void serveSlowly(long bytesPerSecond, int status = 200,
                     std::optional<std::string> bodyFile = std::nullopt) {
        // Without a body file the agent's image is served. The lowest duration is the size divided
        // by the rate, so callers choose the rate from the number of seconds they need.
        standin_->script({.path = kImagePath,
                          .status = status,
                          .bodyFile = bodyFile.value_or(Fixtures::agentImage().string()),
                          .bytesPerSecond = bytesPerSecond});
    }

    // Runs the window while the card is up, checking what it shows and that
    // the page keeps the focus; true when a share, an amount and a speed
    // were seen before the card went away.
    bool watchUntilTheCardGoes(std::chrono::milliseconds timeout,
                               const std::function<void()>& whileShown = {}) {
        // Latches once a poll has found all the figures together, and stays set when the card
        // disappears.
        bool seenFigures = false;
        bool calledBack = false;
        const bool gone = platform::runMainContextUntil(
            [&] {
                // Checked on each poll, before, during and after the card's time on screen, so
                // that even a brief loss of focus at a poll is reported.
                EXPECT_TRUE(pageHasFocus()) << "the card took the focus";
                if (!cardShown()) {
                    // A hidden card ends the wait only after its figures were seen. Before the
                    // download starts this yields false and the wait goes on; a card that comes
                    // and goes without figures runs into the timeout.
                    return seenFigures;
                }
                const std::string text = view_->detailText();
                // Strict bounds leave out the empty bar at the start and the full bar at the end,
                // so the figures must come from a download part of the way through.
                if (fraction() > 0 && fraction() < 1 && text.find(" of ") != std::string::npos &&
                    text.find("/s") != std::string::npos) {
                    seenFigures = true;
                    if (whileShown && !calledBack) {
                        // Set before the call, because a callback may run the main context itself
                        // and must still be called only once.
                        calledBack = true;
                        whileShown();
                    }
                }
                return false;
            },
            timeout);
        return gone && seenFigures;
    }

    // Takes the whole display. A failed capture is only reported on stderr, since the picture is
    // an aid and not a check.
    static void saveScreenshot(const std::string& name) {
        const fs::path folder = AppWorld::artifactsFolder();
        fs::create_directories(folder);
        if (!runXTool({"/usr/bin/import", "-window", "root", (folder / name).string()})) {
            std::fprintf(stderr, "no screenshot %s\n", name.c_str());
        }
    }

    // The pointer that create returns is dropped when the statement ends. The tests follow the
    // download through the card and the log instead.
    void startDownload() { RuvoDmgDownloader::create()->startDownLoadingRuvoMacDmg(); }

    std::optional<StandinService> standin_;
    // GTK owns the toplevel window, and the window owns its children, so these three are plain
    // pointers that are valid until TearDown destroys the window.
    GtkWindow* window_ = nullptr;
    GtkWidget* content_ = nullptr;
    GtkWidget* page_ = nullptr;
    std::shared_ptr<DownloadProgressView> view_;

private:
    static inline std::unique_ptr<TempFolder> home_;
    static inline std::unique_ptr<ScopedHome> scopedHome_;
};

TEST_F(DownloadProgressTest, showsTheShareAndSpeedWhileTheImageArrivesAndGoesAfterwards) {
    // A third of the image each second makes the download last about three seconds or more:
    // 3,000,000 bytes would go at 1,000,000 a second. That leaves time to see figures, well within
    // the 20 seconds allowed.
    serveSlowly(static_cast<long>(fs::file_size(Fixtures::agentImage()) / 3));
    LogCapture log;
    EXPECT_FALSE(cardShown());
    startDownload();

    EXPECT_TRUE(watchUntilTheCardGoes(20s, [&] {
        // The condition is never true, so the window simply runs for 300 ms and can draw the
        // figures before the picture is taken.
        platform::runMainContextUntil([] { return false; }, 300ms);
        saveScreenshot("download-progress.png");
    })) << log.text();
    EXPECT_TRUE(log.contains(" : Download finished successfully")) << log.text();
    // The bar keeps its last value after the card is hidden, so the final share can still be read
    // here.
    EXPECT_DOUBLE_EQ(fraction(), 1.0);
    EXPECT_FALSE(view_->isPulsing());
    EXPECT_TRUE(pageHasFocus());
}

TEST_F(DownloadProgressTest, anOutageHalfWayEndsTheCard) {
    serveSlowly(static_cast<long>(fs::file_size(Fixtures::agentImage()) / 4));
    LogCapture log;
    startDownload();

    // The outage starts from the callback, which runs only once a share between 0 and 1 was seen,
    // so the transfer is broken off after it began and before it was complete.
    EXPECT_TRUE(watchUntilTheCardGoes(20s, [&] { standin_->setOutage(true); })) << log.text();
    // The card may go before the completion has written its line.
    platform::applicationServices().http.waitForPendingRequests();
    EXPECT_TRUE(log.contains(" : Download failed! Error - ")) << log.text();
    EXPECT_LT(fraction(), 1.0);
}

TEST_F(DownloadProgressTest, anErrorPageEndsTheCardThoughItIsStored) {
    // Lies beside the support folder, which must exist for the path to resolve; SetUp has just
    // created it.
    const fs::path errorPage = fs::path(RuvoAppUpgrader::agentSupportFolder()) / "../error.html";
    // 300 KiB at 100 KiB a second takes about three seconds, long enough for the card to show a
    // share and a speed.
    writeWholeFile(errorPage, std::string(300 * 1024, 'x'));
    serveSlowly(100 * 1024, 503, errorPage.string());
    LogCapture log;
    startDownload();

    EXPECT_TRUE(watchUntilTheCardGoes(20s)) << log.text();
    // The downloader logs success for a 503 as well, once the body has arrived. The failure shows
    // only in the next step, as a file of x characters is no disk image to launch an application
    // from.
    EXPECT_TRUE(log.contains(" : Download finished successfully")) << log.text();
    platform::applicationServices().http.waitForPendingRequests();
    EXPECT_TRUE(log.contains("ruvo app file not launched")) << log.text();
}

// In light and dark styles the card and the failure notice are opaque
// however little they cover, and each line of their text keeps a contrast
// of at least 4.5:1 with them.
TEST_F(DownloadProgressTest, theFootsCardsAreOpaqueAndTheirTextReadableInLightAndDark) {
    // The view is driven directly, without a download, so the card stays up with fixed figures for
    // both styles: 1.6 of 3.7 million bytes is a share of about 43 percent. The number 1 ties the
    // three calls to the same download.
    view_->downloadStarted(1);
    view_->downloadProgressed(
        1, {.received = 1'600'000, .expected = 3'700'000, .bytesPerSecond = 397'800});
    const auto notice = JoinFailureNoticeView::create({});
    gtk_box_append(GTK_BOX(content_), notice->widget());
    notice->joinFailed(JoinFailure::DiskFull);
    GtkWidget* card = view_->widget();
    const std::vector<std::pair<GtkWidget*, std::vector<GtkWidget*>>> cards = {
        {card, {gtk_widget_get_first_child(card), gtk_widget_get_last_child(card)}},
        {notice->widget(), labelsUnder(notice->widget())},
    };
    AdwStyleManager* style = adw_style_manager_get_default();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        adw_style_manager_set_color_scheme(
            style, dark ? ADW_COLOR_SCHEME_FORCE_DARK : ADW_COLOR_SCHEME_FORCE_LIGHT);
        // The style manager must report the wanted style and both cards must be mapped before
        // their pixels mean anything.
        ASSERT_TRUE(platform::runMainContextUntil(
            [&] {
                return adw_style_manager_get_dark(style) == dark && gtk_widget_get_mapped(card) &&
                       gtk_widget_get_mapped(notice->widget());
            },
            5s));
        // The new style reaches the widgets with the next frame.
        platform::runMainContextUntil([] { return false; }, 300ms);
        saveScreenshot(std::string("window-foot-") + (dark ? "dark" : "light") + ".png");
        for (const auto& [widget, lines] : cards) {
            expectOpaqueAndReadable(widget, lines, dark);
        }
    }
    // The default style manager is shared by the whole process, so the forced scheme is taken back
    // for the tests that follow.
    adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_DEFAULT);
    view_->downloadEnded(1, true);
}

// The height the join page last said it was given; absent before it said.
std::optional<int> pageHeight(const StandinService& service) {
    // Later events overwrite earlier ones, so after heights of 480 and then 400 the result is 400.
    // An event without a height counts as 0, which differs from no event at all.
    std::optional<int> height;
    for (const auto& event : service.pageEvents()) {
        if (event.event == "loaded" || event.event == "resized") {
            height = event.body.value("height", 0);
        }
    }
    return height;
}

// Polls by sleeping rather than by running a main context, because the page belongs to the
// application's own process. A page that has not reported yet fails the check without calling the
// test.
template <class Test>
bool waitForPageHeight(const StandinService& service, Test test) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto height = pageHeight(service); height && test(*height)) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void saveWindow(const std::string& window, const std::string& name) {
    const fs::path shot = AppWorld::artifactsFolder() / name;
    fs::create_directories(shot.parent_path());
    runXTool({"/usr/bin/import", "-window", window, shot.string()});
}

TEST(DownloadProgressInTheApplication, theCardTakesRoomBelowThePageWhichKeepsTheKeyboard) {
    RUVO_REQUIRE_TEST_WORLD();
    RUVO_REQUIRE_FIXTURES();
    const auto service = StandinService::fromEnvironment();
    service.setOutage(false);
    service.reset();
    // A tenth of the image each second keeps the card up for about ten seconds or more, the time
    // in which the shorter page is awaited and the second key is typed.
    service.script(
        {.path = kImagePath,
         .bodyFile = Fixtures::agentImage().string(),
         .bytesPerSecond = static_cast<long>(fs::file_size(Fixtures::agentImage()) / 10)});
    AppHome home;
    RunningApp running(home,
                       {"-DC", "com", "-PellarToken", std::string(StandinOrganisations::kAcmeToken),
                        "-pathForPellar", "join"});
    ASSERT_TRUE(service.waitForPageEvent("loaded", 60s)) << running.log();
    ASSERT_TRUE(running.focus());
    const auto window = running.window(10s);
    ASSERT_TRUE(window);
    // Read before the join starts, so it is the page's height without the card, and both later
    // comparisons use it. Zero would make a shorter page impossible, hence the assertion.
    const int fullHeight = pageHeight(service).value_or(0);
    ASSERT_GT(fullHeight, 0);

    running.type("918273645");
    running.key("Return");
    ASSERT_TRUE(service.waitForPageEvent("join-sent", 30s)) << running.log();
    // The image's request shows that the join has reached the download, so from here on the card
    // can be expected.
    ASSERT_TRUE(service.waitForRequest(kImagePath, 60s)) << running.log();
    // The window gives the card room below the page rather than laying it
    // over the page's controls: the page is told it has less height.
    const auto shorter =
        waitForPageHeight(service, [&](int height) { return height < fullHeight; });
    EXPECT_TRUE(shorter) << "the page kept its whole height while the card showed";
    saveWindow(*window, "download-progress-app.png");

    // Keys typed while the card is up still reach the page: a key that is
    // too short is refused by the page itself, and no second join starts.
    running.key("ctrl+a");
    running.type("12");
    running.key("Return");
    EXPECT_TRUE(service.waitForPageEvent("join-refused", 5s)) << "the page lost the keyboard";
    // Guards the meaning of the check above: the refusal proves something about the keyboard only
    // if the download was still running then.
    EXPECT_EQ(running.countInLog("startDownLoadingRuvoMacDmg : Download finished successfully"), 0u)
        << "the download ended before the page was tried; make it slower";

    ASSERT_EQ(service.waitForAgentReports(1, 90s).size(), 1u) << running.log();
    EXPECT_TRUE(waitForPageHeight(service, [&](int height) { return height == fullHeight; }))
        << "the page did not get its height back after the download";
    saveWindow(*window, "download-progress-app-after.png");
    // The refused key must not have led to a second fetch of the image.
    EXPECT_EQ(service.requestsTo(kImagePath).size(), 1u);
}

}  // namespace
