// Owning pointers for GLib types, so that every reference taken is dropped on every path.
#pragma once

#include <memory>

#include <glib-object.h>

namespace tarvik::shell {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GBytesUnref {
    void operator()(GBytes* p) const {
        if (p) g_bytes_unref(p);
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GErrorFree {
    void operator()(GError* p) const {
        if (p) g_error_free(p);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

}  // namespace tarvik::shell
