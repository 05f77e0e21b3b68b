#pragma once

#include <gtk/gtk.h>

// GTK 4.8 names a button with a text label twice over ("Cancel Cancel"):
// once from its label property and once from the label child it is
// labelled by. This gives every such button under `root` (itself included)
// the one name a screen reader should say: the text it shows.
void nameLabelledButtonsOnce(GtkWidget* root);
