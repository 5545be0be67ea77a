/*
 * Registers the halvicsrc element with GStreamer when the plugin is loaded.
 */
#include <gst/gst.h>

#include "halvic_src.h"

namespace {

gboolean PluginInit(GstPlugin* plugin) {
  return gst_element_register(plugin, "halvicsrc", GST_RANK_PRIMARY, GST_TYPE_HALVIC_SRC);
}

}  // namespace

// GST_PLUGIN_DEFINE uses PACKAGE, so it must be defined first.
#define PACKAGE "halvic"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, halvic,
                  "Reads vodu:// and vodm:// streams from Halvic VOD servers", PluginInit,
                  HALVIC_GST_VERSION, "Proprietary", "Halvic", "Halvic")
