// The CSS named colors, accepted wherever the command line expects a color.
#pragma once

#include "gif.h"

// Sets *color to the RGB value of a CSS color name (any case; "transparent" is no color) and
// returns true, or returns false and leaves *color alone.
bool lookup_color_name(const char* name, Gif_Color* color);
