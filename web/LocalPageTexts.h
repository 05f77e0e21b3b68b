#pragma once

#include <string>
#include <vector>

// The texts of the two local pages in the shown language. The pages are
// written in English and mark each text to translate with a data-l10n
// attribute; an element inside such a text stands in it as a placeholder
// ("%1$s") and keeps its own content. Their scripts ask for the texts they
// write themselves through window.ruvoLocalized(text, values).
namespace LocalPageTexts {

// Every English text the pages mark or write, with its white space
// collapsed as the page collapses it to look it up.
const std::vector<const char*>& english();

// The script that runs before a local page's own: it defines
// window.ruvoLocalized, and once the document is parsed gives it the shown
// language and direction and puts the translations in place of the marked
// texts. Translations that equal their English text are left out.
std::string translationScript();

}  // namespace LocalPageTexts
