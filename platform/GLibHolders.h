#pragma once

#include <glib-object.h>

#include <memory>

namespace platform {

// Owners for the GLib pointers that a call hands over: the holder frees the
// error or text, or drops the object or bytes reference, it adopted on every
// way out of a scope.
// Only the platform layer's sources have the GLib headers on their path, so
// only they include this.
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GBytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};

using GErrorHolder = std::unique_ptr<GError, GErrorFree>;
using GBytesHolder = std::unique_ptr<GBytes, GBytesUnref>;
// Text that GLib allocated for the caller (g_filename_to_uri, JSON texts).
using GTextHolder = std::unique_ptr<char, GFree>;
template <class T>
using GObjectHolder = std::unique_ptr<T, GObjectUnref>;

}  // namespace platform
