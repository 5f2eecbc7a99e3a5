// A minimal system-tray host for the desktop's tray tests under Xvfb: it takes the tray
// selection of screen 0, announces itself as the tray manager, and docks the icon windows that
// ask (reparenting them into its own window). It prints "ready" once it owns the selection and
// "docked" for each icon, and ends on SIGTERM or when the X server goes away.
#include <signal.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

}  // namespace

int main() {
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        std::fprintf(stderr, "tray_host: cannot connect to the X server\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    std::string selectionName = "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber);
    xcb_atom_t selection = Atom(c, selectionName.c_str());
    xcb_atom_t manager = Atom(c, "MANAGER");
    xcb_atom_t opcode = Atom(c, "_NET_SYSTEM_TRAY_OPCODE");
    xcb_atom_t orientation = Atom(c, "_NET_SYSTEM_TRAY_ORIENTATION");

    xcb_window_t tray = xcb_generate_id(c);
    uint32_t values[] = {screen->black_pixel,
                         XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, tray, screen->root, 0, 0, 200, 24, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    uint32_t horizontal = 0;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, tray, orientation, XCB_ATOM_CARDINAL, 32, 1,
                        &horizontal);
    xcb_map_window(c, tray);
    xcb_set_selection_owner(c, tray, selection, XCB_CURRENT_TIME);

    xcb_client_message_event_t announce;
    std::memset(&announce, 0, sizeof announce);
    announce.response_type = XCB_CLIENT_MESSAGE;
    announce.format = 32;
    announce.window = screen->root;
    announce.type = manager;
    announce.data.data32[0] = XCB_CURRENT_TIME;
    announce.data.data32[1] = selection;
    announce.data.data32[2] = tray;
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&announce));
    xcb_flush(c);
    std::printf("ready\n");
    std::fflush(stdout);

    int x = 0;
    while (!g_stop) {
        xcb_generic_event_t* e = xcb_poll_for_event(c);
        if (!e) {
            if (xcb_connection_has_error(c)) break;
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
            continue;
        }
        if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
            // Opcode 0: SYSTEM_TRAY_REQUEST_DOCK, the icon's window in the third field.
            if (m->type == opcode && m->data.data32[1] == 0) {
                xcb_window_t icon = m->data.data32[2];
                xcb_reparent_window(c, icon, tray, static_cast<int16_t>(x), 0);
                x += 24;
                xcb_map_window(c, icon);
                xcb_flush(c);
                std::printf("docked\n");
                std::fflush(stdout);
            }
        }
        std::free(e);
    }
    xcb_disconnect(c);
    return 0;
}
