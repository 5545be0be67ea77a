// halvicsrc: reads a vodu:// or vodm:// stream from a Halvic server, in push mode or, where the
// stream's size and frame size are known, also by random access in pull mode.
#pragma once

#include <gst/base/base.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_HALVIC_SRC (gst_halvic_src_get_type())
G_DECLARE_FINAL_TYPE(GstHalvicSrc, gst_halvic_src, GST, HALVIC_SRC, GstBaseSrc)

G_END_DECLS
