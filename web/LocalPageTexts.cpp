/*
 * Produces a script that puts translations into the local HTML pages. translationScript looks up
 * each text from english(), keeps those whose translation differs, and fills them into kScript
 * together with the language and the writing direction. In the page, the script defines
 * window.ruvoLocalized at once and rewrites the elements marked data-l10n when DOMContentLoaded
 * fires. It therefore has to run before that event; a later run would leave the marked elements as
 * they are.
 */
#include "LocalPageTexts.h"

#include <nlohmann/json.hpp>

#include "JavaScriptString.h"
#include "Localization.h"

namespace {

using platform::localizable;

// The text is looked up as the marked element's text nodes, with each child
// element as "%N$s", white space collapsed and trimmed; the translation
// then takes the place of those nodes, the child elements where it names
// them. Kept apart from the texts so that neither ever goes through a
// format.
constexpr const char* kScript = R"js((function () {
  "use strict";
  var texts = @TEXTS@;
  var has = Object.prototype.hasOwnProperty;
  function fill(text, values) {
    return text.replace(/%([1-9])\$s/g, function (all, number) {
      var value = (values || [])[number - 1];
      return value === undefined ? all : String(value);
    });
  }
  window.ruvoLocalized = function (text, values) {
    return fill(has.call(texts, text) ? texts[text] : text, values);
  };
  document.addEventListener("DOMContentLoaded", function () {
    document.documentElement.lang = @LANGUAGE@;
    document.documentElement.dir = @DIRECTION@;
    document.querySelectorAll("[data-l10n]").forEach(function (element) {
      var children = [];
      var key = "";
      element.childNodes.forEach(function (node) {
        if (node.nodeType === Node.ELEMENT_NODE) {
          children.push(node);
          key += "%" + children.length + "$s";
        } else if (node.nodeType === Node.TEXT_NODE) {
          key += node.data;
        }
      });
      key = key.replace(/\s+/g, " ").trim();
      if (!has.call(texts, key)) {
        return;
      }
      var pieces = texts[key].split(/(%[1-9]\$s)/);
      element.textContent = "";
      pieces.forEach(function (piece) {
        var match = /^%([1-9])\$s$/.exec(piece);
        var child = match ? children[match[1] - 1] : null;
        element.appendChild(child || document.createTextNode(piece));
      });
    });
  });
})();)js";

// Replaces the first occurrence only and does not search the inserted value. That is enough
// because each name stands once in kScript; a name that is not found leaves the text unchanged.
void replaceOnce(std::string& text, const std::string& name, const std::string& value) {
    const auto at = text.find(name);
    if (at != std::string::npos) {
        text.replace(at, name.size(), value);
    }
}

}  // namespace

namespace LocalPageTexts {

// Each entry is a lookup key and must equal what the script computes from the page: single spaces,
// none at the ends, and child elements numbered in order. An element holding one child followed by
// ": the user's own settings;" gives "%1$s: the user's own settings;". If the page's wording and
// the entry drift apart, the lookup misses and the element keeps its English text.
const std::vector<const char*>& english() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<const char*> texts = {
        // NoInternetPage.html
        localizable("No connection – Ruvo Tessro Pellar"),
        localizable("Cannot reach the support service"),
        localizable("Ruvo Tessro Pellar cannot connect to your organisation's support server "
                    "right now."),
        localizable("Trying again every few seconds. The join page comes back by itself as soon "
                    "as the server answers."),
        localizable("Things you can check"),
        localizable("Your computer is connected to the internet: other websites open, Wi-Fi or "
                    "the network cable is connected."),
        localizable("If your network reaches the internet through a proxy server, the proxy "
                    "settings are right."),
        localizable("A VPN or firewall may block the connection; your IT department can tell."),
        // TRANSLATORS: The reasons why the support server cannot be reached, each a
        // heading and what usually helps.
        localizable("This computer is not connected to a network"),
        localizable("Connect to Wi-Fi or plug in the network cable. If a VPN is needed to reach "
                    "your organisation, start it."),
        localizable("The support server's name was not found"),
        localizable("The network could not look up the server's address. Check that other "
                    "websites open; if they do, your IT department can check the network's name "
                    "service (DNS) for the address in the technical details."),
        localizable("The support server did not answer"),
        localizable("The connection was refused or took too long. The server may be busy for a "
                    "moment, or a firewall may block the way; if this lasts, your IT department "
                    "can let this computer reach the address in the technical details."),
        localizable("A proxy server is in the way"),
        localizable("Your network's proxy server refused the connection or asks for a password. "
                    "Check the proxy settings, or ask your IT department to let the support "
                    "server through the proxy."),
        localizable("The support server's certificate is not trusted"),
        localizable("This often happens on a network that inspects encrypted traffic. Your IT "
                    "department can allow the support server, so that its traffic is not "
                    "inspected."),
        localizable("The support server answered with an error"),
        localizable("The server is reachable but cannot show the join page right now. This "
                    "usually passes by itself; if it lasts, tell your IT department or your "
                    "support contact."),
        localizable("The connection failed"),
        localizable("If this lasts, your IT department can tell more from the technical "
                    "details."),
        localizable("Technical details"),
        localizable("Copy details"),
        localizable("The details are on the clipboard."),
        localizable("The details could not be copied; select them and copy them by hand."),
        localizable("System proxy settings…"),
        // MisconfigurationPage.html
        localizable("Not set up – Ruvo Tessro Pellar"),
        localizable("This application is not set up yet"),
        localizable("Ruvo Tessro Pellar does not know which support service to connect to, so "
                    "it cannot show the page where you join a support session."),
        localizable("Your organisation normally sets this up when it installs the application "
                    "for you. The settings for the support server and for the join page are "
                    "missing from this copy."),
        localizable("What you can do"),
        localizable("Contact the support technician who asked you to start the application, or "
                    "your IT department, and tell them it says it is not set up."),
        localizable("If they sent you a link or an installer, start the application from that "
                    "link or install it again from there; it carries the settings."),
        localizable("For IT: how to set it up"),
        localizable("The application needs the data centre (%1$s), the path of the join page "
                    "(%2$s) and the deployment token (%3$s). It reads them from XML property "
                    "lists and from its launch arguments; where a setting is given in more than "
                    "one place, the first place in this list wins:"),
        localizable("%1$s: forced by the administrator, and used only when the file and its "
                    "folder belong to root and no one else may change them;"),
        localizable("the launch arguments, for example %1$s;"),
        localizable("%1$s: the user's own settings;"),
        localizable("%1$s: the settings for every user of this computer."),
        localizable("For example, this file as %1$s sets the application up for every user:"),
        localizable("Copy example"),
        localizable("The example is on the clipboard."),
        localizable("The example could not be copied; select it and copy it by hand."),
        localizable("Put your organisation's data centre code and deployment token in place of "
                    "%1$s and %2$s. A web server name (%3$s) is not read: the application finds "
                    "its server from the data centre."),
    };
    return texts;
}

std::string translationScript() {
    // Starts as an explicit object because a default json value is null: with nothing translated
    // the script would then read "texts = null", and its hasOwnProperty lookups would throw.
    nlohmann::json texts = nlohmann::json::object();
    for (const char* text : english()) {
        const char* translation = platform::localized(text);
        // The string_view makes this a comparison of characters rather than of pointers. Leaving
        // out an unchanged text costs nothing, since ruvoLocalized falls back to the text it was
        // given and a marked element without an entry is not touched.
        if (std::string_view(translation) != text) {
            texts[text] = translation;
        }
    }
    // Works on a copy, as kScript is constant. A translation may reorder the placeholders, and the
    // script then moves the original child elements to match. A child whose placeholder the
    // translation omits disappears from the page, because the element is emptied first; one named
    // twice ends up only at the later place. Only %1$s to %9$s are recognised.
    std::string script = kScript;
    // The literal brings its own quotes, which is why the name stands bare in kScript: "dir =
    // @DIRECTION@" becomes "dir = "rtl"" for a right-to-left language.
    replaceOnce(script, "@DIRECTION@",
                javaScriptStringLiteral(platform::Localization::isRightToLeft() ? "rtl" : "ltr"));
    replaceOnce(script, "@LANGUAGE@", javaScriptStringLiteral(platform::Localization::language()));
    // Last, so no text of a translation is taken for a name. The catalogues
    // are ours, but a translation reaches the page only as escaped JSON.
    replaceOnce(script, "@TEXTS@", compactJson(texts).value_or("{}"));
    // If a translation was not valid UTF-8, compactJson gave nothing and the table is "{}": all
    // texts then stay English, although the page still gets the chosen language and direction.
    return script;
}

}  // namespace LocalPageTexts
