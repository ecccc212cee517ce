// A bare system tray for X servers without a desktop (Xvfb): owns the _NET_SYSTEM_TRAY_S<screen>
// selection, so that QSystemTrayIcon::isSystemTrayAvailable() holds, and embeds every icon that asks
// to dock into a strip at the top left of the screen, where screenshots show it.
//
//     ordvik-tray-host &      (prints "ready" once it owns the selection; ends with its X server)

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {
constexpr int IconSize = 24;
constexpr std::uint32_t SystemTrayRequestDock = 0;
constexpr std::uint32_t XembedEmbeddedNotify = 0;

struct TFreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

xcb_atom_t Atom(xcb_connection_t* c, const std::string& name) {
    const std::unique_ptr<xcb_intern_atom_reply_t, TFreeReply> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

void SendClientMessage(xcb_connection_t* c, xcb_window_t to, xcb_window_t about, xcb_atom_t type,
                       const std::uint32_t (&data)[5], std::uint32_t mask) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = about;
    event.type = type;
    std::memcpy(event.data.data32, data, sizeof data);
    xcb_send_event(c, 0, to, mask, reinterpret_cast<const char*>(&event));
}
} // namespace

int main() {
    int screenNumber = 0;
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(nullptr, &screenNumber), &xcb_disconnect);
    xcb_connection_t* c = connection.get();
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "ordvik-tray-host: no X display\n");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;

    const xcb_atom_t selection = Atom(c, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
    const xcb_atom_t opcode = Atom(c, "_NET_SYSTEM_TRAY_OPCODE");
    const xcb_atom_t manager = Atom(c, "MANAGER");
    const xcb_atom_t xembed = Atom(c, "_XEMBED");

    // The strip the icons live in; it stays unmapped until the first icon docks.
    const xcb_window_t strip = xcb_generate_id(c);
    const std::uint32_t stripValues[] = {screen->white_pixel, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                                                                  XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, strip, screen->root, 0, 0, IconSize, IconSize, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, stripValues);

    xcb_set_selection_owner(c, strip, selection, XCB_CURRENT_TIME);
    const std::unique_ptr<xcb_get_selection_owner_reply_t, TFreeReply> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    if (!owner || owner->owner != strip) {
        std::fprintf(stderr, "ordvik-tray-host: another tray owns the selection\n");
        return 1;
    }
    // Clients that started before the tray learn about it from this announcement.
    SendClientMessage(c, screen->root, screen->root, manager, {XCB_CURRENT_TIME, selection, strip, 0, 0},
                      XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    xcb_flush(c);
    std::printf("ready\n");
    std::fflush(stdout);

    int docked = 0;
    while (xcb_generic_event_t* raw = xcb_wait_for_event(c)) {
        const std::unique_ptr<xcb_generic_event_t, TFreeReply> event(raw);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            continue;
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(raw);
        if (message->type != opcode || message->format != 32 ||
            message->data.data32[1] != SystemTrayRequestDock)
            continue;
        const xcb_window_t icon = message->data.data32[2];
        const std::uint32_t size[] = {IconSize, IconSize};
        ++docked;
        const std::uint32_t stripWidth[] = {static_cast<std::uint32_t>(docked * IconSize)};
        xcb_configure_window(c, strip, XCB_CONFIG_WINDOW_WIDTH, stripWidth);
        xcb_map_window(c, strip);
        xcb_reparent_window(c, icon, strip, static_cast<std::int16_t>((docked - 1) * IconSize), 0);
        xcb_configure_window(c, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_map_window(c, icon);
        SendClientMessage(c, icon, icon, xembed, {XCB_CURRENT_TIME, XembedEmbeddedNotify, 0, strip, 0}, 0);
        xcb_flush(c);
    }
    return 0;
}
