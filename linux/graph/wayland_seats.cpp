/*
 * Turns what the compositor's seats send into the window's commands. A seat's capabilities decide
 * which keyboard and pointer it has, and their listeners carry the Seat as user data, reaching the
 * connection through its window member. A keymap event builds the keymap and state, modifier
 * events keep that state current, and a key press is read against both to toggle full screen or
 * queue a command. Left presses over the window's surface go to the seat's click, which can toggle
 * full screen too. Without xkbcommon the keys do nothing, while the pointer still works.
 */
#include "linux/graph/wayland_window_connection.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>

#include <cstring>

#include "linux/common/loaded_library.h"

// The first call loads the library and its result is kept, a failure included: it is not tried
// again. One missing function makes the whole result null, so one check covers them all.
const Xkb* LoadXkb() {
  static const std::unique_ptr<Xkb> xkb = []() -> std::unique_ptr<Xkb> {
    void* library = OpenLibrary("libxkbcommon.so.0");
    auto x = std::make_unique<Xkb>();
    bool found = library && Find(library, "xkb_context_new", x->context_new) &&
                 Find(library, "xkb_context_unref", x->context_unref) &&
                 Find(library, "xkb_keymap_new_from_buffer", x->keymap_new) &&
                 Find(library, "xkb_keymap_unref", x->keymap_unref) &&
                 Find(library, "xkb_keymap_key_get_syms_by_level", x->syms_by_level) &&
                 Find(library, "xkb_state_new", x->state_new) && Find(library, "xkb_state_unref", x->state_unref) &&
                 Find(library, "xkb_state_update_mask", x->update_mask) &&
                 Find(library, "xkb_state_key_get_layout", x->key_layout) &&
                 Find(library, "xkb_state_mod_name_is_active", x->mod_active) &&
                 Find(library, "xkb_state_key_get_one_sym", x->typed);
    return found ? std::move(x) : nullptr;
  }();
  return xkb.get();
}

const wl_seat_listener WaylandVideoWindow::Connection::kSeatListener = {
    [](void* data, wl_seat*, uint32_t capabilities) {
      auto* seat = static_cast<Seat*>(data);
      seat->capabilities = capabilities;
      // Capabilities that come before the window listens are only stored, for a later ListenTo to
      // work from.
      if (seat->window->listening_) seat->window->ListenTo(*seat);
    },
    [](void*, wl_seat*, const char*) {},
};

// Keyboards and pointers only once the window is shown: until then there
// is nothing to press on, and nothing to load xkbcommon for.
void WaylandVideoWindow::Connection::ListenTo(Seat& seat) {
  bool keyboard = seat.capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
  // Acts on changes only, as the event gives the whole set each time: going from keyboard and
  // pointer to pointer alone releases the keyboard and leaves the pointer as it is.
  if (keyboard && !seat.keyboard) {
    seat.keyboard = wl_seat_get_keyboard(seat.proxy);
    wl_keyboard_add_listener(seat.keyboard, &kKeyboardListener, &seat);
  } else if (!keyboard && seat.keyboard) {
    wl_keyboard_release(seat.keyboard);
    seat.keyboard = nullptr;
    ForgetKeymap(seat);
  }
  bool pointer = seat.capabilities & WL_SEAT_CAPABILITY_POINTER;
  if (pointer && !seat.pointer) {
    seat.pointer = wl_seat_get_pointer(seat.proxy);
    wl_pointer_add_listener(seat.pointer, &kPointerListener, &seat);
  } else if (!pointer && seat.pointer) {
    wl_pointer_release(seat.pointer);
    seat.pointer = nullptr;
    // A released pointer sends no leave event, so the flag is cleared here.
    seat.pointer_here = false;
  }
}

// Must run before the Seat is freed, since its proxies' listeners hold its address. The seat's own
// proxy is destroyed last and not cleared, so the Seat is of no use afterwards.
void WaylandVideoWindow::Connection::Forget(Seat& seat) {
  if (seat.keyboard) wl_keyboard_release(seat.keyboard);
  if (seat.pointer) wl_pointer_release(seat.pointer);
  seat.keyboard = nullptr;
  seat.pointer = nullptr;
  seat.window->ForgetKeymap(seat);
  wl_seat_destroy(seat.proxy);
}

// Takes a seat with no keymap too. LoadXkb needs no check here: either pointer is set only after
// it succeeded.
void WaylandVideoWindow::Connection::ForgetKeymap(Seat& seat) {
  if (seat.keys) LoadXkb()->state_unref(seat.keys);
  if (seat.keymap) LoadXkb()->keymap_unref(seat.keymap);
  seat.keys = nullptr;
  seat.keymap = nullptr;
}

void WaylandVideoWindow::Connection::OnKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* seat = static_cast<Seat*>(data);
  Connection* self = seat->window;
  // Another format, an empty keymap or no library all end as MAP_FAILED below, so that the one
  // return comes after the descriptor, which is ours to close, is closed.
  const Xkb* xkb = format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 ? LoadXkb() : nullptr;
  void* text = xkb ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  close(fd);
  if (text == MAP_FAILED) return;
  // the compositor's keymap is whole: nothing to look for in the system's files
  if (!self->xkb_context_)
    self->xkb_context_ = xkb->context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  // The size counts the text's closing zero, which the parser must not be given; strnlen also
  // stops at the mapping's end if there is none.
  xkb_keymap* keymap = self->xkb_context_ ? xkb->keymap_new(self->xkb_context_, static_cast<const char*>(text),
                                                            strnlen(static_cast<const char*>(text), size),
                                                            XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)
                                          : nullptr;
  munmap(text, size);
  if (!keymap) return;
  // Only now, with the new keymap compiled, is the old one dropped: a keymap that fails leaves the
  // earlier one in use.
  self->ForgetKeymap(*seat);
  seat->keymap = keymap;
  seat->keys = xkb->state_new(keymap);
}

// The key as it is unshifted, as the X window reads it (XLookupKeysym's
// first column), with Shift apart: Shift+q closes as q does. The
// compositor sends no repeats; none are made here.
void WaylandVideoWindow::Connection::OnKey(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
  auto* seat = static_cast<Seat*>(data);
  if (state != WL_KEYBOARD_KEY_STATE_PRESSED || !seat->keys) return;
  const Xkb* xkb = LoadXkb();
  // KEY_Q, 16 to evdev, is 24 here.
  xkb_keycode_t code = key + 8;  // evdev's numbers, as XKB counts them
  xkb_layout_index_t layout = xkb->key_layout(seat->keys, code);
  const xkb_keysym_t* syms = nullptr;
  int count = layout == XKB_LAYOUT_INVALID ? 0 : xkb->syms_by_level(seat->keymap, code, layout, 0, &syms);
  // Keys with no symbol, or with several, give no command.
  if (count != 1) return;
  // The answer is -1 for a modifier the keymap lacks, which must not pass for true.
  bool shift = xkb->mod_active(seat->keys, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE) > 0;
  Command command;
  if (!CommandForKey(syms[0], xkb->typed(seat->keys, code), shift, command)) return;
  if (command == Command::kToggleFullScreen)
    seat->window->ToggleFullScreen();
  else
    seat->window->commands_.push_back(command);
}

void WaylandVideoWindow::Connection::OnModifiers(void* data, wl_keyboard*, uint32_t, uint32_t depressed,
                                                 uint32_t latched, uint32_t locked, uint32_t group) {
  auto* seat = static_cast<Seat*>(data);
  // The compositor sends one group for the layout in effect; it goes in as the locked one, with
  // none depressed or latched, and OnKey's layout follows from it.
  if (seat->keys) LoadXkb()->update_mask(seat->keys, depressed, latched, locked, 0, 0, group);
}

// Filled in by position, so the order must stay that of the protocol's events.
const wl_keyboard_listener WaylandVideoWindow::Connection::kKeyboardListener = {
    OnKeymap,
    [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
    OnKey,
    OnModifiers,
    [](void*, wl_keyboard*, int32_t, int32_t) {},
};

void WaylandVideoWindow::Connection::OnButton(void* data, wl_pointer*, uint32_t, uint32_t time, uint32_t button,
                                              uint32_t state) {
  auto* seat = static_cast<Seat*>(data);
  // Releases and other buttons return before Press, so they never count as clicks.
  if (!seat->pointer_here || button != BTN_LEFT || state != WL_POINTER_BUTTON_STATE_PRESSED) return;
  if (seat->click.Press(time, seat->x, seat->y)) seat->window->ToggleFullScreen();
}

// Over the window's own surface only: the decorations' surfaces are
// libdecor's, and the sink's take no input.
const wl_pointer_listener WaylandVideoWindow::Connection::kPointerListener = [] {
  wl_pointer_listener listener = {};
  listener.enter = [](void* data, wl_pointer*, uint32_t, wl_surface* surface, wl_fixed_t x, wl_fixed_t y) {
    auto* seat = static_cast<Seat*>(data);
    // The null check keeps a missing surface from matching a surface_ not made yet.
    seat->pointer_here = surface && surface == seat->window->surface_;
    // Fixed point has 8 fractional bits, dropped here: 2688 is 10.5 and becomes 10.
    seat->x = wl_fixed_to_int(x);
    seat->y = wl_fixed_to_int(y);
  };
  listener.leave = [](void* data, wl_pointer*, uint32_t, wl_surface*) {
    static_cast<Seat*>(data)->pointer_here = false;
  };
  listener.motion = [](void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
    auto* seat = static_cast<Seat*>(data);
    seat->x = wl_fixed_to_int(x);
    seat->y = wl_fixed_to_int(y);
  };
  listener.button = OnButton;
  // Ignored, but not left null: libwayland aborts on an event that has no handler.
  listener.axis = [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {};
  return listener;
}();
