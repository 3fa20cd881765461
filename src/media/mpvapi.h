#pragma once

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/stream_cb.h>

namespace rovuder {

// The libmpv functions the player uses, resolved from the library MpvLibrary loaded (there is no
// link dependency on it). get() is nullptr when the library is not loaded or lacks one of them.
struct MpvApi {
    decltype(&::mpv_create) create;
    decltype(&::mpv_initialize) initialize;
    decltype(&::mpv_terminate_destroy) terminateDestroy;
    decltype(&::mpv_set_option_string) setOptionString;
    decltype(&::mpv_command_async) commandAsync;
    decltype(&::mpv_set_property_async) setPropertyAsync;
    decltype(&::mpv_observe_property) observeProperty;
    decltype(&::mpv_wait_event) waitEvent;
    decltype(&::mpv_set_wakeup_callback) setWakeupCallback;
    decltype(&::mpv_stream_cb_add_ro) streamCbAddRo;
    decltype(&::mpv_render_context_create) renderCreate;
    decltype(&::mpv_render_context_set_update_callback) renderSetUpdateCallback;
    decltype(&::mpv_render_context_update) renderUpdate;
    decltype(&::mpv_render_context_render) renderRender;
    decltype(&::mpv_render_context_free) renderFree;

    static const MpvApi *get();
};

} // namespace rovuder
