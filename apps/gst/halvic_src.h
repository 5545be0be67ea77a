// halvicsrc: reads a vodu:// or vodm:// stream from a Halvic server.
#pragma once

#include <gst/base/base.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_HALVIC_SRC (gst_halvic_src_get_type())
G_DECLARE_FINAL_TYPE(GstHalvicSrc, gst_halvic_src, GST, HALVIC_SRC, GstPushSrc)

G_END_DECLS
