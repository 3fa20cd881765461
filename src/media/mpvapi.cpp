/*
 * Looks up the libmpv functions by name in the loaded library, once, and hands out the same table
 * from then on. If a name is missing, get() gives nullptr, not a partly filled table.
 */
#include "media/mpvapi.h"

#include "media/mpvlibrary.h"

namespace rovuder {

const MpvApi *MpvApi::get()
{
    // Asked before the library is loaded: not cached, it may load later.
    if (!MpvLibrary::isLoaded())
        return nullptr;
    // Runs once, even when threads arrive together. A nullptr for an incomplete library is kept as
    // well, since the loaded library does not change.
    static const MpvApi *const api = []() -> const MpvApi * {
        static MpvApi table;
        bool complete = true;
        // The cast checks nothing: each name must be that of the function whose type the slot has.
        auto bind = [&complete](auto &slot, const char *name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(MpvLibrary::resolve(name));
            complete = complete && slot;
        };
        bind(table.create, "mpv_create");
        bind(table.initialize, "mpv_initialize");
        bind(table.terminateDestroy, "mpv_terminate_destroy");
        bind(table.setOptionString, "mpv_set_option_string");
        bind(table.commandAsync, "mpv_command_async");
        bind(table.setPropertyAsync, "mpv_set_property_async");
        bind(table.observeProperty, "mpv_observe_property");
        bind(table.waitEvent, "mpv_wait_event");
        bind(table.setWakeupCallback, "mpv_set_wakeup_callback");
        bind(table.streamCbAddRo, "mpv_stream_cb_add_ro");
        bind(table.renderCreate, "mpv_render_context_create");
        bind(table.renderSetUpdateCallback, "mpv_render_context_set_update_callback");
        bind(table.renderUpdate, "mpv_render_context_update");
        bind(table.renderRender, "mpv_render_context_render");
        bind(table.renderFree, "mpv_render_context_free");
        return complete ? &table : nullptr;
    }();
    return api;
}

} // namespace rovuder
