// The shown texts in one language at a time: the catalogues' translations,
// the figures and units that follow them, and the local pages' texts.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ByteSize.h"
#include "DownloadProgress.h"
#include "Files.h"
#include "LocalPageTexts.h"
#include "Localization.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCatalogues =
    fs::path(RUVO_BINARY_DIR) / (std::string(RUVO_APP_NAME) + ".app") / "Contents/Resources/locale";

// gettext's count of catalogue changes: raising it makes gettext drop
// what it looked up for the previous language.
extern "C" int _nl_msg_cat_cntr;

// The catalogue of `language` ("en" for none) as the shown language. A
// locale other than "C" lets gettext follow LANGUAGE.
void showLanguage(const char* language) {
    setenv("LANGUAGE", language, 1);
    std::setlocale(LC_ALL, "C.UTF-8");
    ++_nl_msg_cat_cntr;
}

class LocalizationTest : public testing::Test {
protected:
    static void SetUpTestSuite() { platform::Localization::bindCatalogues(kCatalogues); }
    void TearDown() override { showLanguage("en"); }
};

TEST_F(LocalizationTest, figuresAndUnitsFollowTheLanguageOfTheWords) {
    const std::string nbsp = "\u00a0";
    const struct {
        const char* language;
        std::string shown;
        DownloadProgressUpdate update;
        std::string text;
    } cases[] = {
        {"en",
         "en",
         {1'600'000, 3'700'000, 397'800},
         "1.6" + nbsp + "MB of 3.7" + nbsp + "MB \u2014 397.8" + nbsp + "kB/s"},
        {"de",
         "de",
         {1'600'000, 3'700'000, 397'800},
         "1,6" + nbsp + "MB von 3,7" + nbsp + "MB \u2014 397,8" + nbsp + "kB/s"},
        {"fr",
         "fr",
         {1'600'000, 3'700'000, 397'800},
         "1,6" + nbsp + "Mo sur 3,7" + nbsp + "Mo \u2014 397,8" + nbsp + "ko/s"},
        {"de", "de", {1, 0, std::nullopt}, "1 Byte"},
        {"fr", "fr", {900, 0, 0.0}, "900 octets \u2014 0 octet/s"},
        // A language without a catalogue shows the English words, and its
        // figures with them: no Hebrew unit around an English sentence.
        {"he",
         "en",
         {1'600'000, 3'700'000, 397'800},
         "1.6" + nbsp + "MB of 3.7" + nbsp + "MB \u2014 397.8" + nbsp + "kB/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        showLanguage(c.language);
        EXPECT_EQ(platform::Localization::language(), c.shown);
        EXPECT_FALSE(platform::Localization::isRightToLeft());
        EXPECT_EQ(downloadProgressText(c.update), c.text);
    }
}

TEST_F(LocalizationTest, aSizeTakesTheLargestUnitThatStaysAboveOne) {
    const std::string nbsp = "\u00a0";
    const struct {
        std::uint64_t bytes;
        std::string text;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1.0" + nbsp + "kB"},
        {999'949, "999.9" + nbsp + "kB"},
        {999'950, "1.0" + nbsp + "MB"},
        {58'000'000, "58.0" + nbsp + "MB"},
        {4'700'000'000, "4.7" + nbsp + "GB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(platform::formatByteSize(bytes), text) << bytes;
    }
}

TEST(FillPlaceholders, takesValuesInOrderOrByNumberAndLeavesTheRest) {
    using platform::fillPlaceholders;
    EXPECT_EQ(fillPlaceholders("%s of %s", {"a", "b"}), "a of b");
    EXPECT_EQ(fillPlaceholders("%2$s, %1$s", {"a", "b"}), "b, a");
    EXPECT_EQ(fillPlaceholders("%1$s%1$s", {"ab"}), "abab");
    EXPECT_EQ(fillPlaceholders("100%% %s", {"done"}), "100% done");
    EXPECT_EQ(fillPlaceholders("%s and %s", {"a"}), "a and %s");
    EXPECT_EQ(fillPlaceholders("%d %", {"a"}), "%d %");
}

// The key the page's script looks a marked element up by: its text with
// each child element as "%N$s", white space collapsed. The pages keep
// their marked texts simple enough for this reading.
std::vector<std::string> markedTexts(const std::string& html) {
    std::vector<std::string> texts;
    const std::regex marked(R"(<([a-z0-9]+)[^>]*\sdata-l10n[^>]*>)");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), marked);
         it != std::sregex_iterator(); ++it) {
        const std::string tag = (*it)[1];
        const std::size_t start = it->position() + it->length();
        const std::size_t end = html.find("</" + tag + ">", start);
        std::string content = html.substr(start, end - start);
        int children = 0;
        const std::regex child(R"(<([a-z0-9]+)[^>]*>[^<]*</\1>)");
        std::string key;
        std::smatch match;
        while (std::regex_search(content, match, child)) {
            key += match.prefix().str() + "%" + std::to_string(++children) + "$s";
            content = match.suffix().str();
        }
        key += content;
        key = std::regex_replace(key, std::regex(R"(\s+)"), " ");
        key = std::regex_replace(key, std::regex(R"(^ | $)"), "");
        texts.push_back(key);
    }
    return texts;
}

// The texts a page's script asks for itself.
std::vector<std::string> scriptTexts(const std::string& html) {
    std::vector<std::string> texts;
    const std::regex call(R"(localized\("([^"]*)\")");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), call);
         it != std::sregex_iterator(); ++it) {
        texts.push_back((*it)[1]);
    }
    return texts;
}

TEST(LocalPageTexts, everyTextThePagesShowIsInTheCataloguesAndNoOtherIs) {
    std::set<std::string> shown;
    for (const char* page : {"NoInternetPage.html", "MisconfigurationPage.html"}) {
        const std::string html = readWholeFile(fs::path(RUVO_SOURCE_DIR) / "resources" / page);
        ASSERT_FALSE(html.empty()) << page;
        for (const auto& list : {markedTexts(html), scriptTexts(html)}) {
            shown.insert(list.begin(), list.end());
        }
    }
    const std::set<std::string> listed(LocalPageTexts::english().begin(),
                                       LocalPageTexts::english().end());
    for (const auto& text : shown) {
        EXPECT_TRUE(listed.count(text)) << "a page shows a text the catalogues lack: " << text;
    }
    for (const auto& text : listed) {
        EXPECT_TRUE(shown.count(text)) << "no page shows this listed text: " << text;
    }
}

TEST_F(LocalizationTest, thePagesScriptCarriesTheTranslationsAndTheLanguage) {
    showLanguage("en");
    const std::string english = LocalPageTexts::translationScript();
    EXPECT_NE(english.find("var texts = {};"), std::string::npos);
    EXPECT_NE(english.find("lang = \"en\";"), std::string::npos);

    showLanguage("fr");
    const std::string french = LocalPageTexts::translationScript();
    EXPECT_NE(french.find("lang = \"fr\";"), std::string::npos);
    EXPECT_NE(french.find("dir = \"ltr\";"), std::string::npos);
    // A quote of the translation stays inside its string.
    EXPECT_NE(french.find(R"("Impossible de joindre le service d'assistance")"), std::string::npos);
    EXPECT_EQ(french.find("@TEXTS@"), std::string::npos);
}

}  // namespace
