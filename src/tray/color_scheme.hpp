// Whether the desktop prefers a dark colour scheme, asked of the XDG desktop
// portal's Settings interface on the session bus. The tray icon comes in a
// black variant for light panels and a white one for dark panels.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

typedef struct _GVariant GVariant;

namespace velmor::tray {

// A silent portal must not hold the tray: the query gives up after this.
inline constexpr std::chrono::milliseconds kPortalTimeout{500};

// True only when the portal answers the colour-scheme value 1 (prefer dark).
// Blocks the caller until the answer (or the time-out); runs the query on a
// short-lived thread of its own.
bool taskbar_is_dark();

// The answer of the latest taskbar_is_dark() in this process, or a fresh
// query when there was none. For the main thread, which must not wait on the
// portal: the status poll asks it every few seconds and rebuilds the menu
// when the answer flips.
bool last_known_taskbar_dark();

// The portal's "org.freedesktop.appearance" "color-scheme" value, or nothing
// when there is no session bus, no portal, no such key, an error or a value
// that is not an unsigned 32-bit integer.
std::optional<std::uint32_t> linux_color_scheme();

// Unwraps a reply value: variants inside variants are peeled to any depth; an
// unsigned 32-bit integer is the answer, any other type is none.
std::optional<std::uint32_t> peel_u32(GVariant* value);

}  // namespace velmor::tray
