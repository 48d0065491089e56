/*
 * Decodes dialog pictures, styles dialog windows and draws their one-line texts. Picture bytes are
 * read into memory under a size limit and only then decoded, and the program icon takes the same
 * path. The font is a single style sheet for the screen, which a window joins through a style
 * class. Texts are laid out by Pango and painted in a COLORREF turned into cairo's fractions.
 */
#include "engine/DialogLook.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <cstdlib>

#include "platform/BoundedFile.h"
#include "platform/ProgramPath.h"

namespace kelo {

GdkPixbuf* LoadPictureFile(const std::string& path) {
    // GdkPixbuf's own file reader would wait on a FIFO and read a device without end.
    constexpr size_t kMaxPictureBytes = 32 << 20;
    std::string bytes;
    if (path.empty() || ReadBoundedFile(path, kMaxPictureBytes, bytes) != 0) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    // Closed even after a failed write, as a GdkPixbufLoader must be before its last unref; the
    // picture counts only when both steps succeeded.
    bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the pixbuf, so the caller's reference is taken before the loader goes.
    if (pixbuf) g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

GdkPixbuf* LoadProgramIcon() {
    return LoadPictureFile(GetProgramFolder() + "KeloWidget.png");
}

void UseDialogFont(GtkWidget* window) {
    // Made on the first call and kept for the process; later calls only add the class.
    static GtkCssProvider* provider = nullptr;
    if (!provider) {
        provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(
            provider, ".kelo-dialog, .kelo-dialog * { font-family: SimSun, Sans; font-size: 9pt; }", -1,
            nullptr);
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_style_context_add_class(gtk_widget_get_style_context(window), "kelo-dialog");
}

void SetSourceColorref(cairo_t* cr, uint32_t colorref) {
    // Red is the low byte: 0x00FF8000 gives red 0, green 128/255 and blue 1.
    cairo_set_source_rgb(cr, (colorref & 0xFF) / 255.0, ((colorref >> 8) & 0xFF) / 255.0,
                         ((colorref >> 16) & 0xFF) / 255.0);
}

void DrawTextLine(cairo_t* cr, const RECT& rect, const std::string& text, uint32_t colorref, int fontHeight,
                  bool bold, TextAlign align) {
    int width = rect.right - rect.left;
    int height = rect.bottom - rect.top;
    if (text.empty() || width <= 0 || height <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, rect.left, rect.top, width, height);
    cairo_clip(cr);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Sans");
    // Pango counts 1024 units to a pixel, so a font height of -12 becomes 12288.
    pango_font_description_set_absolute_size(font, std::abs(fontHeight) * PANGO_SCALE);
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.c_str(), -1);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_width(layout, width * PANGO_SCALE);
    if (align == TextAlign::Centre)
        pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    else
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    int textWidth = 0, textHeight = 0;
    pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
    SetSourceColorref(cr, colorref);
    // Half the spare height goes above the text: top 10, height 20 and a text 14 high start it at
    // 13.
    cairo_move_to(cr, rect.left, rect.top + (height - textHeight) / 2);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_restore(cr);
}

}  // namespace kelo
