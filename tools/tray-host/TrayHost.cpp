// A bare system tray for X servers without a desktop (Xvfb): owns the _NET_SYSTEM_TRAY_S<screen>
// selection, so that QSystemTrayIcon::isSystemTrayAvailable() holds, and embeds every icon that asks
// to dock into a strip at the top left of the screen, where screenshots show it. The strip has a slot
// for each icon there is: one whose window goes (its program ended) leaves no gap.
//
//     ordvik-tray-host &      (prints "ready" once it owns the selection; ends with its X server)

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

void SetTextProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                     const std::string& text) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, name, type, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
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
    // The title the window manager shows on the strip's frame, in Russian as the agent's own windows.
    SetTextProperty(c, strip, Atom(c, "_NET_WM_NAME"), Atom(c, "UTF8_STRING"), "Область уведомлений");
    SetTextProperty(c, strip, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Tray");
    SetTextProperty(c, strip, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                    std::string("ordvik-tray-host\0Ordvik-tray-host\0", 34));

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

    // The docked icons, left to right.
    std::vector<xcb_window_t> icons;
    // One slot for each icon, in order; no icon, no strip.
    const auto layOut = [&] {
        for (std::size_t i = 0; i < icons.size(); ++i) {
            const std::uint32_t place[] = {static_cast<std::uint32_t>(i * IconSize), 0};
            xcb_configure_window(c, icons[i], XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
        }
        if (icons.empty()) {
            xcb_unmap_window(c, strip);
        } else {
            const std::uint32_t stripWidth[] = {static_cast<std::uint32_t>(icons.size() * IconSize)};
            xcb_configure_window(c, strip, XCB_CONFIG_WINDOW_WIDTH, stripWidth);
            xcb_map_window(c, strip);
        }
        xcb_flush(c);
    };
    const auto forget = [&](xcb_window_t icon) {
        const auto found = std::find(icons.begin(), icons.end(), icon);
        if (found == icons.end())
            return;
        icons.erase(found);
        layOut();
    };
    while (xcb_generic_event_t* raw = xcb_wait_for_event(c)) {
        const std::unique_ptr<xcb_generic_event_t, TFreeReply> event(raw);
        switch (event->response_type & 0x7f) {
        case XCB_DESTROY_NOTIFY:
            forget(reinterpret_cast<const xcb_destroy_notify_event_t*>(raw)->window);
            continue;
        case XCB_REPARENT_NOTIFY: {
            // An icon its program took back out of the strip.
            const auto* reparent = reinterpret_cast<const xcb_reparent_notify_event_t*>(raw);
            if (reparent->parent != strip)
                forget(reparent->window);
            continue;
        }
        case XCB_CLIENT_MESSAGE:
            break;
        default:
            continue;
        }
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(raw);
        if (message->type != opcode || message->format != 32 ||
            message->data.data32[1] != SystemTrayRequestDock)
            continue;
        const xcb_window_t icon = message->data.data32[2];
        if (std::find(icons.begin(), icons.end(), icon) != icons.end())
            continue;
        const std::uint32_t size[] = {IconSize, IconSize};
        // An icon gone before it docked would hold a slot for ever.
        const std::unique_ptr<xcb_generic_error_t, TFreeReply> failed(
            xcb_request_check(c, xcb_reparent_window_checked(
                                     c, icon, strip, static_cast<std::int16_t>(icons.size() * IconSize), 0)));
        if (failed)
            continue;
        xcb_configure_window(c, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        icons.push_back(icon);
        layOut();
        xcb_map_window(c, icon);
        SendClientMessage(c, icon, icon, xembed, {XCB_CURRENT_TIME, XembedEmbeddedNotify, 0, strip, 0}, 0);
        xcb_flush(c);
    }
    return 0;
}
