#pragma once

// For the tests that show a window: a widget drawn on its own, and what its
// colours are worth to a reader. Header-only, since only those tests link
// the toolkit.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

// A picture of a widget as it draws itself, without the window behind it.
class WidgetImage {
public:
    explicit WidgetImage(GtkWidget* widget)
        : width_(gtk_widget_get_width(widget)), height_(gtk_widget_get_height(widget)) {
        GdkPaintable* paintable = gtk_widget_paintable_new(widget);
        GtkSnapshot* snapshot = gtk_snapshot_new();
        gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width_, height_);
        GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
        const graphene_rect_t bounds =
            GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width_), static_cast<float>(height_));
        GdkTexture* texture = gsk_renderer_render_texture(
            gtk_native_get_renderer(gtk_widget_get_native(widget)), node, &bounds);
        pixels_.resize(static_cast<std::size_t>(width_) * height_ * 4);
        gdk_texture_download(texture, pixels_.data(), static_cast<gsize>(width_) * 4);
        g_object_unref(texture);
        gsk_render_node_unref(node);
        g_object_unref(paintable);
    }

    // Cairo's premultiplied ARGB, in memory order B, G, R, A.
    int alpha(int x, int y) const { return pixels_[offset(x, y) + 3]; }
    // WCAG's relative luminance of an opaque pixel.
    double luminance(int x, int y) const {
        const auto channel = [&](int index) {
            const double value = pixels_[offset(x, y) + index] / 255.0;
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(2) + 0.7152 * channel(1) + 0.0722 * channel(0);
    }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    std::size_t offset(int x, int y) const {
        return (static_cast<std::size_t>(y) * width_ + x) * 4;
    }

    int width_;
    int height_;
    std::vector<unsigned char> pixels_;
};

// WCAG's contrast ratio of two luminances.
inline double contrastRatio(double a, double b) {
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Every label below `root`, depth first.
inline std::vector<GtkWidget*> labelsUnder(GtkWidget* root) {
    std::vector<GtkWidget*> labels;
    std::vector<GtkWidget*> pending = {root};
    while (!pending.empty()) {
        GtkWidget* widget = pending.back();
        pending.pop_back();
        if (GTK_IS_LABEL(widget)) {
            labels.push_back(widget);
        }
        for (GtkWidget* child = gtk_widget_get_last_child(widget); child != nullptr;
             child = gtk_widget_get_prev_sibling(child)) {
            pending.push_back(child);
        }
    }
    return labels;
}

// Inside its rounded corners every pixel of `card` is opaque, its usual
// colour is dark in a dark style and light in a light one, and each of
// `lines` has a pixel at least 4.5:1 from that colour.
inline void expectOpaqueAndReadable(GtkWidget* card, const std::vector<GtkWidget*>& lines,
                                    bool dark) {
    const WidgetImage image(card);
    const int inset = 14;
    std::vector<double> inside;
    for (int y = inset; y < image.height() - inset; ++y) {
        for (int x = inset; x < image.width() - inset; ++x) {
            ASSERT_EQ(image.alpha(x, y), 255) << "see-through at " << x << "," << y;
            inside.push_back(image.luminance(x, y));
        }
    }
    ASSERT_FALSE(inside.empty());
    std::nth_element(inside.begin(), inside.begin() + inside.size() / 2, inside.end());
    const double background = inside[inside.size() / 2];
    EXPECT_EQ(background < 0.2, dark) << background;

    ASSERT_FALSE(lines.empty());
    for (GtkWidget* line : lines) {
        graphene_rect_t bounds;
        ASSERT_TRUE(gtk_widget_compute_bounds(line, card, &bounds));
        double strongest = 1;
        for (int y = static_cast<int>(bounds.origin.y);
             y < static_cast<int>(bounds.origin.y + bounds.size.height); ++y) {
            for (int x = static_cast<int>(bounds.origin.x);
                 x < static_cast<int>(bounds.origin.x + bounds.size.width); ++x) {
                strongest = std::max(strongest, contrastRatio(image.luminance(x, y), background));
            }
        }
        EXPECT_GE(strongest, 4.5) << gtk_label_get_text(GTK_LABEL(line));
    }
}
