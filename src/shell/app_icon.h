#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace shell {

// The 32 x 32 RGBA application icon: a crow-blue disc with a light ring.
GdkPixbuf* make_app_icon();

}  // namespace shell
