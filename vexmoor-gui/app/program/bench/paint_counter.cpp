// Preloaded into a program under measurement (LD_PRELOAD): counts the frames GDK draws for its
// windows, the pixels of the regions drawn, and the scripts the program hands its web views.
// The counters live in the file that VEXMOOR_PAINT_COUNTS names (PaintCounts, shared memory), so
// the benchmark reads them while the program runs. Without that variable it only passes calls on.
#include "paint_counts.hpp"

#include <atomic>
#include <cairo.h>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using vexmoor::bench::PaintCounts;

PaintCounts* counts()
{
    static PaintCounts* const shared = []() -> PaintCounts* {
        const char* path = std::getenv("VEXMOOR_PAINT_COUNTS");
        if (!path)
            return nullptr;
        const int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        void* memory = mmap(nullptr, sizeof(PaintCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return memory == MAP_FAILED ? nullptr : static_cast<PaintCounts*>(memory);
    }();
    return shared;
}

template <class Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void count_script()
{
    if (auto* c = counts())
        std::atomic_ref(c->scripts).fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" {

struct _GdkWindow;
struct _GdkDrawingContext;

_GdkDrawingContext* gdk_window_begin_draw_frame(_GdkWindow* window, const cairo_region_t* region)
{
    using Function = _GdkDrawingContext* (*)(_GdkWindow*, const cairo_region_t*);
    static const auto real = next<Function>("gdk_window_begin_draw_frame");
    if (auto* c = counts(); c && region) {
        std::uint64_t pixels = 0;
        for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
            cairo_rectangle_int_t r;
            cairo_region_get_rectangle(region, i, &r);
            pixels += static_cast<std::uint64_t>(r.width) * static_cast<std::uint64_t>(r.height);
        }
        std::atomic_ref(c->frames).fetch_add(1, std::memory_order_relaxed);
        std::atomic_ref(c->pixels).fetch_add(pixels, std::memory_order_relaxed);
    }
    return real(window, region);
}

// The arguments past the script are passed on as they came: all are pointers or sizes.
void webkit_web_view_call_async_javascript_function(void* view, const char* body, long length,
                                                    void* arguments, const char* world,
                                                    const char* source_uri, void* cancellable, void* callback,
                                                    void* user_data)
{
    using Function = void (*)(void*, const char*, long, void*, const char*, const char*, void*, void*, void*);
    static const auto real = next<Function>("webkit_web_view_call_async_javascript_function");
    count_script();
    real(view, body, length, arguments, world, source_uri, cancellable, callback, user_data);
}

void webkit_web_view_evaluate_javascript(void* view, const char* script, long length, const char* world,
                                         const char* source_uri, void* cancellable, void* callback,
                                         void* user_data)
{
    using Function = void (*)(void*, const char*, long, const char*, const char*, void*, void*, void*);
    static const auto real = next<Function>("webkit_web_view_evaluate_javascript");
    count_script();
    real(view, script, length, world, source_uri, cancellable, callback, user_data);
}
}
