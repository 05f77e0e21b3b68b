#include "AccessibleNames.h"

#include <string>
#include <vector>

namespace {

// The label as shown: a mnemonic's underscore is not read out, a doubled
// one stands for itself.
std::string shownText(const char* label, bool mnemonic) {
    std::string text;
    for (const char* c = label; *c != '\0'; ++c) {
        if (mnemonic && *c == '_') {
            if (c[1] != '_') {
                continue;
            }
            ++c;
        }
        text += *c;
    }
    return text;
}

}  // namespace

void nameLabelledButtonsOnce(GtkWidget* root) {
    // Widget trees are shallow, but the walk keeps its own list rather than
    // recursing.
    std::vector<GtkWidget*> pending = {root};
    while (!pending.empty()) {
        GtkWidget* widget = pending.back();
        pending.pop_back();
        if (GTK_IS_BUTTON(widget)) {
            if (const char* label = gtk_button_get_label(GTK_BUTTON(widget))) {
                const std::string name =
                    shownText(label, gtk_button_get_use_underline(GTK_BUTTON(widget)));
                gtk_accessible_reset_relation(GTK_ACCESSIBLE(widget),
                                              GTK_ACCESSIBLE_RELATION_LABELLED_BY);
                gtk_accessible_update_property(GTK_ACCESSIBLE(widget),
                                               GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
            }
        }
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
             child = gtk_widget_get_next_sibling(child)) {
            pending.push_back(child);
        }
    }
}
