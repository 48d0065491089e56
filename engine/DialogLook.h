#pragma once
// What the engine's dialogs share in their look: dialog units in pixels, picture files and the program's
// icon, the dialog font, COLORREF colours and one-line texts drawn with cairo.

#include <cstdint>
#include <string>

#include "engine/WidgetGeometry.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWidget GtkWidget;
typedef struct _cairo cairo_t;

namespace kelo {

// Dialog templates are laid out for a 9-point font, where a dialog unit is one and a half pixels.
inline int DialogUnits(int units) {
    return units * 3 / 2;
}

// The picture in the file at path (any format GdkPixbuf reads), read through the bounded reader: null
// when it is missing, no regular file, larger than 32 MiB or no picture. The caller unrefs it.
GdkPixbuf* LoadPictureFile(const std::string& path);
// The program's icon: "KeloWidget.png" beside the program. Null when it is missing; the caller unrefs it.
GdkPixbuf* LoadProgramIcon();

// Gives a dialog window (and what is inside it) the dialogs' 9-point font.
void UseDialogFont(GtkWidget* window);

// A COLORREF (0x00BBGGRR) as the cairo source.
void SetSourceColorref(cairo_t* cr, uint32_t colorref);

enum class TextAlign { Left, Centre };
// One line of text in rect, vertically centred, in the default GUI font with the height in pixels (the
// absolute value of a font height), clipped to rect; a left-aligned text that does not fit ends in an
// ellipsis.
void DrawTextLine(cairo_t* cr, const RECT& rect, const std::string& text, uint32_t colorref, int fontHeight,
                  bool bold, TextAlign align);

}  // namespace kelo
